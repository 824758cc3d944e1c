#include "tools/image/flash_build.h"

#include <algorithm>
#include <cctype>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/common/number.h"
#include "tools/image/bytes.h"
#include "tools/image/descriptor.h"
#include "tools/image/flash.h"
#include "tools/image/fv.h"

namespace pulsetrail {

namespace {
constexpr uint64_t REGION_UNIT = 0x1000;
// FLMAP0: the component section at 0x30 (one component whose density, in
// bits 2:0 of its first word, is the smallest chip that holds the image,
// 512 KiB << N up to 64 MiB; the rest zero: a 20 MHz read clock, a version 1
// descriptor), the region table at 0x40; FLMAP1: the master
// section at 0x60 (every master may read and write every region); FLMAP2
// zero: no straps. The upper map at 0xEFC states no VSCC table. None of
// them may stay erased: readers follow an erased FLMAP1 to master and strap
// sections that run past the descriptor, and an erased upper map to 255
// table entries of erased JEDEC IDs.
constexpr uint32_t FLMAP0 = 0x00040003;
constexpr uint32_t FLMAP1 = 0x00000006;
constexpr uint64_t COMPONENT_SECTION = 0x30;
constexpr uint64_t REGION_TABLE = 0x40;
constexpr uint64_t UPPER_MAP = 0xEFC;

// The density code of a chip of at least Size bytes: 0 for 512 KiB, each
// step doubling it, 7 for 64 MiB (the largest image the builder writes).
uint32_t ComponentDensity(uint64_t Size) {
  uint32_t Code = 0;
  while (Code < 7 && (uint64_t{0x80000} << Code) < Size) ++Code;
  return Code;
}
// The registers of the table in order, with the names the layout uses.
struct RegionName {
  const char *Layout;
  const char *Reader;
};
constexpr RegionName REGIONS[] = {{"descriptor", "descriptor"},
                                  {"bios", "BIOS"},
                                  {"me", "ME"},
                                  {"gbe", "GbE"},
                                  {"pdr", "platform data"}};
constexpr uint32_t UNUSED_REGION = 0x00007FFF;  // base above limit

std::string Lower(std::string S) {
  for (char &C : S) C = char(std::tolower(static_cast<unsigned char>(C)));
  return S;
}

uint64_t VolumeLength(const std::vector<uint8_t> &V) {
  return uint64_t(Get32(V, 32)) | uint64_t(Get32(V, 36)) << 32;
}

int RegionIndex(const std::string &Name) {
  for (int I = 0; I < int(std::size(REGIONS)); ++I) {
    if (Name == REGIONS[I].Layout || Name == Lower(REGIONS[I].Reader)) return I;
  }
  return -1;
}
}  // namespace

std::vector<FlashLayoutRegion> ParseFlashLayout(const std::string &Text) {
  std::vector<FlashLayoutRegion> Out;
  std::vector<bool> Seen(std::size(REGIONS), false);
  for (const std::string &Piece : SplitCommas(Text)) {
    const size_t Eq = Piece.find('='), Dash = Piece.find('-', Eq == std::string::npos ? 0 : Eq);
    if (Eq == std::string::npos || Dash == std::string::npos) {
      throw Error(fmt::format(
          "--descriptor: \"{}\": expected REGION=FIRST-LAST, e.g. bios=0x800000-0xFFFFFF", Piece));
    }
    const std::string Name = Lower(Piece.substr(0, Eq));
    const int Index = RegionIndex(Name);
    if (Index < 0) {
      throw Error(fmt::format(
          "--descriptor: \"{}\": no region {}; the regions are descriptor, bios, me, gbe and pdr",
          Piece, Piece.substr(0, Eq)));
    }
    if (Seen[Index])
      throw Error(fmt::format("--descriptor: region {} is named twice", REGIONS[Index].Layout));
    Seen[Index] = true;
    const std::string What = fmt::format("--descriptor {}", REGIONS[Index].Layout);
    const uint64_t First = ParseNumber(Piece.substr(Eq + 1, Dash - Eq - 1), What, 0xFFFFFFFF);
    const uint64_t Last = ParseNumber(Piece.substr(Dash + 1), What, 0xFFFFFFFF);
    if (First % REGION_UNIT != 0 || (Last + 1) % REGION_UNIT != 0 || Last < First) {
      throw Error(fmt::format(
          "{}: 0x{:X}-0x{:X}: a region starts on a 4 KiB boundary and ends on the byte before "
          "one (e.g. 0x800000-0xFFFFFF)",
          What, First, Last));
    }
    Out.push_back({REGIONS[Index].Reader, First, Last + 1});
  }
  if (!Seen[0]) Out.insert(Out.begin(), {REGIONS[0].Reader, 0, REGION_UNIT});
  if (!Seen[1]) throw Error("--descriptor: the layout names no bios region, where volumes go");
  return Out;
}

FlashLayoutRegion WriteFlashDescriptor(std::vector<uint8_t> &Flash,
                                       const std::vector<FlashLayoutRegion> &Layout) {
  const uint64_t Size = Flash.size();
  const FlashLayoutRegion *Bios = nullptr;
  for (const FlashLayoutRegion &R : Layout) {
    if (R.End > Size) {
      throw Error(
          fmt::format("--descriptor: region {} 0x{:X}-0x{:X} reaches past the image's 0x{:X} bytes",
                      R.Name, R.Base, R.End - 1, Size));
    }
    if (R.Name == "descriptor" && R.Base != 0)
      throw Error("--descriptor: the descriptor region starts at offset 0, where it is read");
    for (const FlashLayoutRegion &O : Layout) {
      if (&O != &R && R.Base < O.End && O.Base < R.End) {
        throw Error(fmt::format("--descriptor: regions {} and {} overlap at 0x{:X}", O.Name, R.Name,
                                std::max(R.Base, O.Base)));
      }
    }
    if (R.Name == "BIOS") Bios = &R;
  }
  if (!Bios) throw Error("--descriptor: the layout names no BIOS region, where volumes go");
  if (Size < REGION_UNIT) throw Error("--descriptor: the image is smaller than the descriptor");
  Put32(Flash, FLASH_DESCRIPTOR_SIGNATURE_OFFSET, FLASH_DESCRIPTOR_SIGNATURE);
  Put32(Flash, FLASH_DESCRIPTOR_SIGNATURE_OFFSET + 4, FLMAP0);
  Put32(Flash, FLASH_DESCRIPTOR_SIGNATURE_OFFSET + 8, FLMAP1);
  Put32(Flash, FLASH_DESCRIPTOR_SIGNATURE_OFFSET + 12, 0);
  for (uint64_t At = COMPONENT_SECTION; At < REGION_TABLE; At += 4) Put32(Flash, At, 0);
  Put32(Flash, COMPONENT_SECTION, ComponentDensity(Size));
  Put32(Flash, UPPER_MAP, 0);
  for (size_t I = 0; I < std::size(REGIONS); ++I) {
    uint32_t Register = UNUSED_REGION;
    for (const FlashLayoutRegion &R : Layout) {
      if (R.Name == REGIONS[I].Reader) {
        Register = uint32_t(R.Base / REGION_UNIT) | uint32_t((R.End - 1) / REGION_UNIT) << 16;
      }
    }
    Put32(Flash, REGION_TABLE + 4 * I, Register);
  }
  return *Bios;
}

std::vector<uint8_t> BuildFlashImage(uint64_t Size, const std::vector<FlashPart> &Parts,
                                     const std::optional<std::vector<FlashLayoutRegion>> &Layout) {
  if (Size == 0 || Size % REGION_UNIT != 0 || Size > MAX_FLASH_IMAGE_SIZE) {
    throw Error(fmt::format("--size 0x{:X}: expected a whole number of 4 KiB up to 0x{:X}", Size,
                            MAX_FLASH_IMAGE_SIZE));
  }
  std::vector<uint8_t> Flash(Size, 0xFF);
  uint64_t VolumesFrom = 0, VolumesTo = Size;
  if (Layout) {
    const FlashLayoutRegion Bios = WriteFlashDescriptor(Flash, *Layout);
    VolumesFrom = Bios.Base;
    VolumesTo = Bios.End;
  }
  for (const FlashPart &P : Parts) {
    const std::string Where = fmt::format("{} at 0x{:X}", P.Source, P.Offset);
    std::string Fault = VolumeHeaderFault(P.Bytes, 0, P.Bytes.size());
    if (!Fault.empty()) throw Error(fmt::format("{}: not a firmware volume: {}", Where, Fault));
    if (VolumeLength(P.Bytes) != P.Bytes.size()) {
      throw Error(fmt::format("{}: the file holds 0x{:X} bytes, its volume header states 0x{:X}",
                              Where, P.Bytes.size(), VolumeLength(P.Bytes)));
    }
    if (P.Offset % 8 != 0) {
      throw Error(fmt::format("{}: volumes start on 8-byte boundaries, where readers look for them",
                              Where));
    }
    if (P.Offset < VolumesFrom || P.Offset + P.Bytes.size() > VolumesTo) {
      throw Error(fmt::format("{}: the 0x{:X}-byte volume would lie outside {} (0x{:X}-0x{:X})",
                              Where, P.Bytes.size(), Layout ? "the BIOS region" : "the image",
                              VolumesFrom, VolumesTo - 1));
    }
    for (const FlashPart &O : Parts) {
      if (&O == &P) break;
      if (P.Offset < O.Offset + O.Bytes.size() && O.Offset < P.Offset + P.Bytes.size()) {
        throw Error(fmt::format("{}: overlaps {} at 0x{:X} (0x{:X} bytes)", Where, O.Source,
                                O.Offset, O.Bytes.size()));
      }
    }
    std::copy(P.Bytes.begin(), P.Bytes.end(), Flash.begin() + P.Offset);
  }
  // Read back as every command reads it: mapped so that it ends at 4 GiB,
  // each image that runs in place must sit where it was rebased for.
  const FlashImage Check = ReadFlashImage(Flash, "the flash image");
  const std::vector<std::string> Problems = Check.AllProblems();
  if (!Problems.empty()) {
    throw Error(fmt::format(
        "the flash image mapped at 0x{:X} would not read clean: {}{}", Check.Base, Problems[0],
        Problems.size() > 1 ? fmt::format(" (and {} more)", Problems.size() - 1) : ""));
  }
  return Flash;
}

}  // namespace pulsetrail
