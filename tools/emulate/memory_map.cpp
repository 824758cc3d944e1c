#include "tools/emulate/memory_map.h"

#include <algorithm>
#include <cstring>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/emulate/disasm.h"
#include "tools/emulate/machine_core.h"

namespace pulsetrail::emu {

namespace {

struct Fixed {
  uint32_t Base, Size;
  const char *Name;
};
constexpr Fixed FIXED_PLACES[] = {{CAR_BASE, CAR_SIZE, "stack"},
                                  {ARENA_BASE, ARENA_SIZE, "call arena"},
                                  {HOST_PAGE, 0x1000, "PEI services page"},
                                  {TABLES_PAGE, 0x1000, "processor tables page"},
                                  {PAD_PAGE, 0x1000, "pad register page"}};

uint64_t PageLo(const RamRegion &R) { return R.Base & ~0xFFFu; }
uint64_t PageHi(const RamRegion &R) {
  return (uint64_t(R.Base) + R.Size + 0xFFF) & ~uint64_t(0xFFF);
}

}  // namespace

void CheckImageSpan(const LoadedImage &Image) {
  const uint64_t Lo = std::min(Image.LoadAddress, Image.ImageBase) & ~0xFFFull;
  auto Refuse = [&](const std::string &What, uint64_t End) {
    throw Error(
        fmt::format("{}: {} ends at 0x{:X}, {} bytes past the image's start at 0x{:08X}; "
                    "the emulator maps at most {} MiB for an image",
                    Image.Path, What, End, End - Lo, Lo, MAX_IMAGE_SPAN >> 20));
  };
  const uint64_t BytesEnd = uint64_t(Image.LoadAddress) + Image.Bytes.size();
  if (BytesEnd - Lo > MAX_IMAGE_SPAN) Refuse("the image file", BytesEnd);
  for (const auto &Sec : Image.Sections) {
    const uint64_t End = uint64_t(Image.ImageBase) + Sec.Rva + Sec.Size;
    if (End - Lo > MAX_IMAGE_SPAN) Refuse("section " + Sec.Name, End);
  }
}

MemoryMap::MemoryMap(const LoadedImage &Image, const std::vector<RamRegion> &Ram) {
  CheckImageSpan(Image);
  Img = Image;
  Ranges = Ram;
  uint32_t Low = std::min(Image.LoadAddress, Image.ImageBase);
  uint64_t High = uint64_t(Image.LoadAddress) + Image.Bytes.size();
  for (const auto &Sec : Image.Sections) {
    High = std::max<uint64_t>(High, uint64_t(Image.ImageBase) + Sec.Rva + Sec.Size);
  }
  Low &= ~0xFFFu;
  High = (High + 0xFFF) & ~uint64_t(0xFFF);
  if (Image.Bytes.empty() || High > 0x100000000ull) {
    throw Error(fmt::format("{}: the image does not fit below 4 GiB at 0x{:08X}", Image.Path,
                            Image.LoadAddress));
  }
  for (const auto &R : FIXED_PLACES) {
    if (Low < uint64_t(R.Base) + R.Size && R.Base < High) {
      throw Error(
          fmt::format("{}: the image at 0x{:08X}-0x{:08X} overlaps the emulated "
                      "platform's {} at 0x{:08X}",
                      Image.Path, Low, High - 1, R.Name, R.Base));
    }
  }
  for (const RamRegion &R : Ram) {
    uint64_t RLo = PageLo(R), RHi = PageHi(R);
    if (R.Size == 0 || RHi > 0x100000000ull) {
      throw Error(fmt::format("{} at 0x{:08X}: an empty range, or one past 4 GiB", R.Name, R.Base));
    }
    auto Overlaps = [&](uint64_t B, uint64_t E) { return RLo < E && B < RHi; };
    if (Overlaps(Low, High)) {
      throw Error(fmt::format("{} at 0x{:08X}-0x{:08X} overlaps the image at 0x{:08X}-0x{:08X}",
                              R.Name, RLo, RHi - 1, Low, High - 1));
    }
    for (const auto &F : FIXED_PLACES) {
      if (Overlaps(F.Base, uint64_t(F.Base) + F.Size)) {
        throw Error(
            fmt::format("{} at 0x{:08X}-0x{:08X} overlaps the emulated platform's {} at 0x{:08X}",
                        R.Name, RLo, RHi - 1, F.Name, F.Base));
      }
    }
    for (const RamRegion &O : Ram) {
      if (&O == &R) break;
      if (Overlaps(PageLo(O), PageHi(O))) {
        throw Error(
            fmt::format("{} at 0x{:08X} overlaps {} at 0x{:08X}", R.Name, R.Base, O.Name, O.Base));
      }
    }
  }
  Lo = Low;
  Hi = High;
  Copy.assign(Hi - Lo, 0);
  std::copy(Image.Bytes.begin(), Image.Bytes.end(), Copy.begin() + (Image.LoadAddress - Lo));
}

void MemoryMap::MapInto(uc_struct *Engine) {
  Uc = Engine;
  CheckEngine(uc_mem_map(Uc, Lo, Hi - Lo, UC_PROT_ALL), "cannot map the image");
  CheckEngine(uc_mem_write(Uc, Lo, Copy.data(), Copy.size()), "cannot load the image");
  CheckEngine(uc_mem_map(Uc, CAR_BASE, CAR_SIZE, UC_PROT_READ | UC_PROT_WRITE),
              "cannot map the stack");
  CheckEngine(uc_mem_map(Uc, ARENA_BASE, ARENA_SIZE, UC_PROT_READ | UC_PROT_WRITE),
              "cannot map the arena");
  CheckEngine(uc_mem_map(Uc, HOST_PAGE, 0x1000, UC_PROT_READ | UC_PROT_EXEC),
              "cannot map the services page");
  CheckEngine(uc_mem_map(Uc, PAD_PAGE, 0x1000, UC_PROT_READ | UC_PROT_WRITE),
              "cannot map the pad page");
  CheckEngine(uc_mem_map(Uc, TABLES_PAGE, 0x1000, UC_PROT_READ | UC_PROT_WRITE),
              "cannot map the processor tables");
  for (const RamRegion &R : Ranges) {
    CheckEngine(uc_mem_map(Uc, PageLo(R), PageHi(R) - PageLo(R),
                           UC_PROT_READ | UC_PROT_WRITE | UC_PROT_EXEC),
                "cannot map a RAM range");
  }
}

const RamRegion *MemoryMap::RamAt(uint32_t Address, uint32_t Size) const {
  for (const RamRegion &R : Ranges) {
    if (Address >= R.Base && uint64_t(Address) + Size <= uint64_t(R.Base) + R.Size) return &R;
  }
  return nullptr;
}

bool MemoryMap::CodeMayWrite(uint32_t Address, uint32_t Size) const {
  if (Size == 0) return true;
  uint64_t End = uint64_t(Address) + Size;
  if (Address >= CAR_BASE && End <= STACK_TOP) return true;
  if (Address >= ARENA_BASE && End <= ARENA_BASE + ARENA_SIZE) return true;
  if (RamAt(Address, Size)) return true;
  return Address >= Lo && End <= Hi && WritableSection(Address) &&
         WritableSection(uint32_t(End - 1));
}

std::string MemoryMap::Describe(uint32_t Address) const {
  if (InImage(Address)) {
    const ImageSection *Sec = SectionAt(Address);
    return Sec ? "section " + Sec->Name : "the image's headers";
  }
  if (const LoadedImage *C = CopyAt(Address)) {
    const ImageSection *Sec = SectionOf(*C, Address);
    return fmt::format("{} of {}", Sec ? "section " + Sec->Name : "the headers", C->Path);
  }
  if (Address >= CAR_BASE && Address < STACK_TOP) return "the stack";
  if (Address >= ARENA_BASE && Address < ARENA_BASE + ARENA_SIZE) return "the call arena";
  if (Address >= HOST_PAGE && Address < HOST_PAGE + 0x1000) return "the PEI services page";
  if (Address >= TABLES_PAGE && Address < TABLES_PAGE + 0x1000) {
    return Address >= IDT_BASE - 4 ? "the IDT" : "the GDT";
  }
  if (Address >= PAD_PAGE && Address < PAD_PAGE + 0x1000) return "the pad register page";
  if (const RamRegion *R = RamAt(Address, 1)) return R->Name;
  return "unmapped memory";
}

std::string MemoryMap::ImageInstruction(uint32_t Eip) const {
  if (!InImage(Eip)) return "";
  const size_t Off = Eip - Lo;
  std::vector<uint8_t> Code(Copy.begin() + Off, Copy.begin() + std::min(Off + 15, Copy.size()));
  return DisassembleOne(Code, Eip);
}

void MemoryMap::Patch(uint32_t Address, const std::vector<uint8_t> &Bytes) {
  if (Address < Lo || uint64_t(Address) + Bytes.size() > Hi) {
    throw Error(fmt::format("emulator: patch at 0x{:08X} lies outside the image", Address));
  }
  CheckEngine(uc_mem_write(Uc, Address, Bytes.data(), Bytes.size()), "cannot patch the image");
  std::copy(Bytes.begin(), Bytes.end(), Copy.begin() + (Address - Lo));
  uc_ctl_remove_cache(Uc, uint64_t(Address), uint64_t(Address) + Bytes.size());
}

bool MemoryMap::Read(uint32_t Address, void *Out, uint32_t Size) {
  return Size == 0 || uc_mem_read(Uc, Address, Out, Size) == UC_ERR_OK;
}

bool MemoryMap::Write(uint32_t Address, const void *Data, uint32_t Size) {
  if (!CodeMayWrite(Address, Size)) return false;
  if (Size == 0) return true;
  if (uc_mem_write(Uc, Address, Data, Size) != UC_ERR_OK) return false;
  // Keep the host copy of the image in step (a PE32 image's data).
  if (Address >= Lo && uint64_t(Address) + Size <= Hi) {
    std::memcpy(&Copy[Address - Lo], Data, Size);
  }
  return true;
}

}  // namespace pulsetrail::emu
