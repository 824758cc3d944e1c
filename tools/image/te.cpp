/*
 * Converts a checked PE32 into a TE image, parses TE images, and moves them to a new address. A TE
 * replaces everything in front of the PE's section table with a 40-byte header, while RVAs and raw
 * pointers keep their old values, so file positions must be shifted by StrippedSize - 40. BuildTe
 * checks the PE, copies its bytes, stores the header and passes the result through ReadTe.
 * RebaseTe patches the relocated words first, then updates ImageBase and stores the header again,
 * which keeps the parsed fields and the bytes in step.
 */
#include "tools/image/te.h"

#include <algorithm>

#include <fmt/core.h>

#include "tools/image/bytes.h"
#include "tools/image/reloc.h"

namespace pulsetrail {

bool LooksLikeTe(const std::vector<uint8_t> &Bytes) {
  return Bytes.size() >= 2 && Bytes[0] == 'V' && Bytes[1] == 'Z';
}

// The span is measured from the image base, so it includes the headers in front of the sections.
// The larger of the two sizes counts: RVA 0x1000 with virtual size 0x210 and raw size 0x220 ends
// at 0x1220. Without sections it is 0.
uint32_t TeImage::ImageSpan() const {
  uint64_t End = 0;
  for (const SectionHeader &S : Sections) {
    End = std::max<uint64_t>(End,
                             uint64_t(S.VirtualAddress) + std::max(S.VirtualSize, S.SizeOfRawData));
  }
  return uint32_t(End);
}

// The image is executed from the bytes as they lie in flash, so nothing can copy sections to other
// offsets, clear memory or resolve imports. Each check below refuses a PE that would need such
// work or whose values do not fit the TE header.
void CheckRunsInPlace(const PeImage &Pe, const std::vector<uint8_t> &Bytes,
                      const std::string &File) {
  (void)Bytes;
  if (Pe.Sections.size() > 255) {
    throw Error(
        fmt::format("{}: {} sections; a TE image holds at most 255", File, Pe.Sections.size()));
  }
  // This offset becomes the 16-bit StrippedSize. It must be at least 40 because the TE header
  // takes the place of the last 40 stripped bytes.
  if (Pe.SectionTableOffset < TE_HEADER_SIZE || Pe.SectionTableOffset > 0xFFFF) {
    throw Error(
        fmt::format("{}: section table at 0x{:X}; a TE image needs it between 0x28 and 0xFFFF",
                    File, Pe.SectionTableOffset));
  }
  if (Pe.Subsystem > 0xFF) {
    throw Error(
        fmt::format("{}: subsystem {} does not fit the TE header's byte", File, Pe.Subsystem));
  }
  if (Pe.FileAlignment != Pe.SectionAlignment) {
    throw Error(fmt::format(
        "{}: FileAlignment 0x{:X} differs from SectionAlignment 0x{:X}; link with equal "
        "alignments so the image can run in place",
        File, Pe.FileAlignment, Pe.SectionAlignment));
  }
  // Before memory is up there is no loader to bind imports.
  if (Pe.Directory(DIRECTORY_IMPORT).Size != 0) {
    throw Error(fmt::format(
        "{}: the image imports from other modules; a PEIM that runs in place can import nothing",
        File));
  }
  uint64_t TableEnd = Pe.SectionTableOffset + uint64_t(Pe.Sections.size()) * SECTION_HEADER_SIZE;
  for (const SectionHeader &S : Pe.Sections) {
    // Sections without raw data skip this test, but the next one still rejects them if they have a
    // virtual size.
    if (S.SizeOfRawData != 0 && S.PointerToRawData != S.VirtualAddress) {
      throw Error(fmt::format(
          "{}: section {} has file offset 0x{:X} but RVA 0x{:X}; an image that runs in place "
          "needs them equal",
          File, S.Name, S.PointerToRawData, S.VirtualAddress));
    }
    // A section with virtual size 0x300 and raw size 0x200 would need 0x100 zero bytes that no
    // loader adds here.
    if (S.VirtualSize > S.SizeOfRawData) {
      throw Error(fmt::format(
          "{}: section {} spans 0x{:X} bytes in memory but holds only 0x{:X} in the file; flash "
          "cannot supply the zero fill",
          File, S.Name, S.VirtualSize, S.SizeOfRawData));
    }
    if (S.SizeOfRawData != 0 && S.PointerToRawData < TableEnd) {
      throw Error(
          fmt::format("{}: section {} starts at 0x{:X}, inside the headers (they end at 0x{:X})",
                      File, S.Name, S.PointerToRawData, TableEnd));
    }
  }
}

TeImage BuildTe(const PeImage &Pe, const std::vector<uint8_t> &Bytes, const std::string &File) {
  CheckRunsInPlace(Pe, Bytes, File);
  // Starting from the end of the table keeps all section headers in the copy even if no section
  // has raw data. Bytes behind the last raw data, such as appended debug information, are left
  // out.
  uint64_t End = Pe.SectionTableOffset + uint64_t(Pe.Sections.size()) * SECTION_HEADER_SIZE;
  for (const SectionHeader &S : Pe.Sections) {
    // A section without raw data may point anywhere; only data is copied.
    if (S.SizeOfRawData != 0)
      End = std::max<uint64_t>(End, uint64_t(S.PointerToRawData) + S.SizeOfRawData);
  }
  TeImage Te;
  TeHeader &H = Te.Header;
  H.Machine = Pe.Machine;
  // The narrowing casts here lose nothing, because CheckRunsInPlace has limited the three values.
  H.NumberOfSections = uint8_t(Pe.Sections.size());
  H.Subsystem = uint8_t(Pe.Subsystem);
  H.StrippedSize = uint16_t(Pe.SectionTableOffset);
  H.AddressOfEntryPoint = Pe.AddressOfEntryPoint;
  H.BaseOfCode = Pe.BaseOfCode;
  H.ImageBase = Pe.ImageBase;
  H.BaseRelocation = Pe.Directory(DIRECTORY_BASE_RELOCATION);
  H.Debug = Pe.Directory(DIRECTORY_DEBUG);
  Te.Sections = Pe.Sections;
  Te.Bytes.assign(TE_HEADER_SIZE, 0);
  // Byte P of the PE lands at P - StrippedSize + 40: with the table at 0x1B8, offset 0x400 moves
  // to 0x270. ReadPe has already checked the table and the raw data against the file size, so End
  // stays within Bytes.
  Te.Bytes.insert(Te.Bytes.end(), Bytes.begin() + Pe.SectionTableOffset, Bytes.begin() + End);
  StoreTeHeader(Te);
  // Read back what was written: the TE reader's checks hold for every image
  // pack produces.
  return ReadTe(Te.Bytes, File + " (as TE)");
}

// Writes the fields over the first 40 bytes, which must already exist, in little-endian order. The
// section headers after them are not touched, so a change to Te.Sections would not reach the
// bytes.
void StoreTeHeader(TeImage &Te) {
  const TeHeader &H = Te.Header;
  std::vector<uint8_t> &B = Te.Bytes;
  Put16(B, 0, TE_SIGNATURE);
  Put16(B, 2, H.Machine);
  B[4] = H.NumberOfSections;
  B[5] = H.Subsystem;
  Put16(B, 6, H.StrippedSize);
  Put32(B, 8, H.AddressOfEntryPoint);
  Put32(B, 12, H.BaseOfCode);
  Put64(B, 16, H.ImageBase);
  Put32(B, 24, H.BaseRelocation.VirtualAddress);
  Put32(B, 28, H.BaseRelocation.Size);
  Put32(B, 32, H.Debug.VirtualAddress);
  Put32(B, 36, H.Debug.Size);
}

TeImage ReadTe(const std::vector<uint8_t> &Bytes, const std::string &File) {
  ByteView V(Bytes, File);
  TeImage Te;
  TeHeader &H = Te.Header;
  V.Require(0, TE_HEADER_SIZE, "TE header");
  if (V.U16(0, "TE Signature") != TE_SIGNATURE) {
    throw V.Fail(0, "TE Signature: expected \"VZ\"");
  }
  H.Machine = V.U16(2, "TE Machine");
  if (H.Machine != MACHINE_IA32) {
    throw V.Fail(2, fmt::format("TE Machine: expected 0x014C (IA-32), found 0x{:04X}", H.Machine));
  }
  H.NumberOfSections = V.U8(4, "TE NumberOfSections");
  H.Subsystem = V.U8(5, "TE Subsystem");
  H.StrippedSize = V.U16(6, "TE StrippedSize");
  H.AddressOfEntryPoint = V.U32(8, "TE AddressOfEntryPoint");
  H.BaseOfCode = V.U32(12, "TE BaseOfCode");
  H.ImageBase = V.U64(16, "TE ImageBase");
  H.BaseRelocation = {V.U32(24, "TE base relocation VirtualAddress"),
                      V.U32(28, "TE base relocation Size")};
  H.Debug = {V.U32(32, "TE debug VirtualAddress"), V.U32(36, "TE debug Size")};
  if (H.StrippedSize < TE_HEADER_SIZE) {
    throw V.Fail(6, fmt::format("TE StrippedSize: {} is below the 40 bytes of the TE header",
                                H.StrippedSize));
  }
  // Checked before the loop, so the table is known to be complete when its entries are read.
  V.Require(TE_HEADER_SIZE, uint64_t(H.NumberOfSections) * SECTION_HEADER_SIZE, "TE section table");
  uint64_t TableEnd = TE_HEADER_SIZE + uint64_t(H.NumberOfSections) * SECTION_HEADER_SIZE;
  Te.Bytes = Bytes;
  for (unsigned I = 0; I < H.NumberOfSections; ++I) {
    uint64_t At = TE_HEADER_SIZE + uint64_t(I) * SECTION_HEADER_SIZE;
    SectionHeader S = ReadSectionHeader(V, At);
    if (S.SizeOfRawData != 0) {
      // Raw pointers still count from the start of the stripped PE. The result is signed because a
      // pointer into the removed part goes negative: 0x100 with StrippedSize 0x1B8 gives -0x90,
      // which the comparison below catches.
      int64_t Off = int64_t(S.PointerToRawData) - H.StrippedSize + TE_HEADER_SIZE;
      if (Off < int64_t(TableEnd)) {
        throw V.Fail(At + 20,
                     fmt::format("section {} PointerToRawData 0x{:X}: lies inside the TE headers",
                                 S.Name, S.PointerToRawData));
      }
      V.Require(uint64_t(Off), S.SizeOfRawData,
                fmt::format("raw data of section {} (header at 0x{:X})", S.Name, At));
    }
    Te.Sections.push_back(S);
  }
  uint32_t Span = Te.ImageSpan();
  // An image without sections has span 0, so it fails here for every entry point.
  if (H.AddressOfEntryPoint >= Span) {
    throw V.Fail(
        8, fmt::format("TE AddressOfEntryPoint: RVA 0x{:X} lies past the last section (0x{:X})",
                       H.AddressOfEntryPoint, Span));
  }
  // Size 0 means there are no relocations, and the directory's RVA is then ignored.
  if (H.BaseRelocation.Size != 0) {
    int64_t Off = Te.RvaToOffset(H.BaseRelocation.VirtualAddress);
    if (Off < 0 || !V.Contains(uint64_t(Off), H.BaseRelocation.Size)) {
      throw V.Fail(
          24,
          fmt::format("TE base relocation directory: RVA 0x{:X} size 0x{:X} lies outside the file",
                      H.BaseRelocation.VirtualAddress, H.BaseRelocation.Size));
    }
    // Decoding checks every block and entry.
    ReadRelocations(V, uint64_t(Off), H.BaseRelocation.Size);
  }
  return Te;
}

// Te is changed only after all checks, including those of the relocation table, have passed, so an
// exception leaves it as it was.
void RebaseTe(TeImage &Te, uint64_t HeaderAddress, uint32_t Alignment, const std::string &File) {
  // This value is meaningful only once the next check has shown that the header address is high
  // enough.
  uint64_t NewBase = ImageBaseForHeaderAt(HeaderAddress, Te.Header.StrippedSize);
  // The header lies StrippedSize - 40 bytes into the image it heads.
  const uint64_t HeaderOffset =
      Te.Header.StrippedSize > TE_HEADER_SIZE ? Te.Header.StrippedSize - TE_HEADER_SIZE : 0;
  // Comparing sums avoids an unsigned subtraction that could wrap. With StrippedSize 0x1B8, a
  // header at 0x100 fails because 0x128 is less than 0x1B8; the message then reports a base 0x90
  // bytes below 0.
  if (HeaderAddress + TE_HEADER_SIZE < Te.Header.StrippedSize) {
    throw Error(fmt::format(
        "{}: a TE header at 0x{:X} would put the image base 0x{:X} bytes below address 0: the "
        "header lies 0x{:X} bytes into the image, so it needs an address of at least 0x{:X}",
        File, HeaderAddress, HeaderOffset - HeaderAddress, HeaderOffset, HeaderOffset));
  }
  // The image may end exactly at 4 GiB. For a span of 0x2000 and a header 0x190 into the image,
  // the highest address is 0xFFFFE190.
  if (NewBase + Te.ImageSpan() > 0x100000000ull) {
    throw Error(fmt::format(
        "{}: a TE header at 0x{:X} puts the image at 0x{:X}, and its 0x{:X} bytes would end at "
        "0x{:X}, past the 4 GiB of the 32-bit address space; the highest header address that "
        "fits is 0x{:X}",
        File, HeaderAddress, NewBase, Te.ImageSpan(), NewBase + Te.ImageSpan(),
        0x100000000ull - Te.ImageSpan() + HeaderOffset));
  }
  // An alignment of 0 skips this check.
  if (Alignment != 0 && NewBase % Alignment != 0) {
    uint64_t Remainder = (Te.Header.StrippedSize - TE_HEADER_SIZE) % Alignment;
    throw Error(fmt::format(
        "{}: a TE header at 0x{:X} puts the image base at 0x{:X}, which breaks the section "
        "alignment of 0x{:X}; pick an address that is 0x{:X} past a multiple of 0x{:X}",
        File, HeaderAddress, NewBase, Alignment, Remainder, Alignment));
  }
  // Kept modulo 2^32, so a move to a lower base becomes a large value that wraps correctly when
  // added.
  uint32_t Delta = uint32_t(NewBase - Te.Header.ImageBase);
  // Without a relocation directory no words are patched and only the base changes, which is why
  // BuildPeimAt refuses to move such an image.
  if (Te.Header.BaseRelocation.Size != 0) {
    ByteView V(Te.Bytes, File);
    auto Sites =
        ReadRelocations(V, uint64_t(Te.RvaToOffset(Te.Header.BaseRelocation.VirtualAddress)),
                        Te.Header.BaseRelocation.Size);
    // A site inside the TE header or section table would corrupt them: such
    // an RVA counts as outside the image.
    int64_t TableEnd = TE_HEADER_SIZE + int64_t(Te.Sections.size()) * SECTION_HEADER_SIZE;
    auto ToOffset = [&](uint32_t Rva) {
      int64_t Off = Te.RvaToOffset(Rva);
      return Off < TableEnd ? int64_t(-1) : Off;
    };
    ApplyRelocations(Te.Bytes, Sites, Delta, ToOffset, File);
  }
  Te.Header.ImageBase = NewBase;
  StoreTeHeader(Te);
}

}  // namespace pulsetrail
