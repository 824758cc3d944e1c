/*
 * Parses the headers of an IA-32 PE32 image into a PeImage and rejects the file at the first field
 * that does not hold. ReadPe follows the chain from the DOS header to the PE signature, COFF
 * header, optional header, data directories and section table, and checks each part's extent
 * before relying on it. Offsets are kept in 64 bits so that 32-bit values from the file cannot
 * wrap when added. The section header reader also serves TE images, whose section headers have the
 * same layout.
 */
#include "tools/image/pe.h"

#include <fmt/core.h>

#include "tools/image/bytes.h"

namespace pulsetrail {

bool LooksLikePe(const std::vector<uint8_t> &Bytes) {
  return Bytes.size() >= 2 && Bytes[0] == 'M' && Bytes[1] == 'Z';
}

// The Require call covers the whole header, so the direct reads of the name bytes below stay in
// bounds. Bytes 24 to 35 are not kept in the result.
SectionHeader ReadSectionHeader(const ByteView &View, uint64_t Offset) {
  View.Require(Offset, SECTION_HEADER_SIZE, "section header");
  SectionHeader S;
  // The name is only shown and put in messages (the TE keeps the header's
  // own bytes): anything but printable ASCII shows as '?'.
  for (int I = 0; I < 8 && View.Data()[Offset + I] != 0; ++I) {
    const uint8_t C = View.Data()[Offset + I];
    S.Name += C >= 0x20 && C < 0x7F ? char(C) : '?';
  }
  S.VirtualSize = View.U32(Offset + 8, "section VirtualSize");
  S.VirtualAddress = View.U32(Offset + 12, "section VirtualAddress");
  S.SizeOfRawData = View.U32(Offset + 16, "section SizeOfRawData");
  S.PointerToRawData = View.U32(Offset + 20, "section PointerToRawData");
  S.Characteristics = View.U32(Offset + 36, "section Characteristics");
  return S;
}

// Out must already hold 40 bytes from At on, since nothing here grows it. A name shorter than 8
// characters is padded with zeros and a longer one is cut. Characters that ReadSectionHeader
// replaced by '?' are written as '?'.
void WriteSectionHeader(std::vector<uint8_t> &Out, size_t At, const SectionHeader &S) {
  for (size_t I = 0; I < 8; ++I) Out[At + I] = I < S.Name.size() ? uint8_t(S.Name[I]) : 0;
  Put32(Out, At + 8, S.VirtualSize);
  Put32(Out, At + 12, S.VirtualAddress);
  Put32(Out, At + 16, S.SizeOfRawData);
  Put32(Out, At + 20, S.PointerToRawData);
  for (size_t I = 24; I < 36; ++I)
    Out[At + I] = 0;  // COFF relocations and line numbers: none in an image
  Put32(Out, At + 36, S.Characteristics);
}

PeImage ReadPe(const std::vector<uint8_t> &Bytes, const std::string &File) {
  ByteView V(Bytes, File);
  PeImage Pe;
  // The value is "MZ" read as a little-endian word. Once this read has succeeded there are at
  // least two bytes, so the look at D[0] and D[1] needs no size test of its own.
  if (V.U16(0, "DOS header signature") != 0x5A4D) {
    // Say what the file is when it is one of the other kinds.
    const uint8_t *D = V.Data();
    if (D[0] == 'V' && D[1] == 'Z') {
      throw V.Fail(
          0,
          "DOS header signature: expected \"MZ\" of a PE32 image, found \"VZ\": this is a TE "
          "image, "
          "already packed (pack takes the linker's .efi; pulsetrail inspect shows a TE image)");
    }
    // The four signature bytes end at offset 43, hence the minimum of 44.
    if (V.Size() >= 44 && D[40] == '_' && D[41] == 'F' && D[42] == 'V' && D[43] == 'H') {
      throw V.Fail(
          0,
          "DOS header signature: expected \"MZ\" of a PE32 image; this is a firmware volume "
          "(\"_FVH\" at offset 0x28): pack takes the linker's .efi");
    }
    throw V.Fail(0, "DOS header signature: expected \"MZ\"");
  }
  Pe.NtHeaderOffset = V.U32(0x3C, "DOS header e_lfanew");
  uint64_t Nt = Pe.NtHeaderOffset;
  if (V.U32(Nt, "PE signature") != 0x00004550) {
    throw V.Fail(Nt, "PE signature: expected \"PE\\0\\0\"");
  }
  // The COFF header follows the 4-byte signature and is itself 20 bytes long, which is where the
  // optional header starts.
  uint64_t Coff = Nt + 4;
  Pe.Machine = V.U16(Coff, "COFF Machine");
  if (Pe.Machine != MACHINE_IA32) {
    throw V.Fail(Coff,
                 fmt::format("COFF Machine: expected 0x014C (IA-32), found 0x{:04X}", Pe.Machine));
  }
  uint16_t NumberOfSections = V.U16(Coff + 2, "COFF NumberOfSections");
  Pe.TimeDateStamp = V.U32(Coff + 4, "COFF TimeDateStamp");
  Pe.SizeOfOptionalHeader = V.U16(Coff + 16, "COFF SizeOfOptionalHeader");
  Pe.Characteristics = V.U16(Coff + 18, "COFF Characteristics");

  uint64_t Opt = Coff + 20;
  V.Require(Opt, Pe.SizeOfOptionalHeader, "optional header");
  // The last fixed field read below, at offset 92, ends at byte 96, so this minimum covers all of
  // them.
  if (Pe.SizeOfOptionalHeader < 96) {
    throw V.Fail(
        Coff + 16,
        fmt::format("COFF SizeOfOptionalHeader: {} is below the 96 bytes of a PE32 optional header",
                    Pe.SizeOfOptionalHeader));
  }
  uint16_t Magic = V.U16(Opt, "optional header Magic");
  if (Magic != PE32_MAGIC) {
    throw V.Fail(Opt,
                 fmt::format("optional header Magic: expected 0x10B (PE32), found 0x{:X}", Magic));
  }
  Pe.AddressOfEntryPoint = V.U32(Opt + 16, "optional header AddressOfEntryPoint");
  Pe.BaseOfCode = V.U32(Opt + 20, "optional header BaseOfCode");
  Pe.BaseOfData = V.U32(Opt + 24, "optional header BaseOfData");
  Pe.ImageBase = V.U32(Opt + 28, "optional header ImageBase");
  Pe.SectionAlignment = V.U32(Opt + 32, "optional header SectionAlignment");
  Pe.FileAlignment = V.U32(Opt + 36, "optional header FileAlignment");
  Pe.SizeOfImage = V.U32(Opt + 56, "optional header SizeOfImage");
  Pe.SizeOfHeaders = V.U32(Opt + 60, "optional header SizeOfHeaders");
  Pe.Subsystem = V.U16(Opt + 68, "optional header Subsystem");
  Pe.DllCharacteristics = V.U16(Opt + 70, "optional header DllCharacteristics");
  uint32_t Count = V.U32(Opt + 92, "optional header NumberOfRvaAndSizes");
  // The product must be 64-bit: a count of 0x20000000 times 8 would wrap to 0 in 32 bits and pass.
  // The usual 16 directories need 96 + 128 = 224 bytes.
  if (96 + uint64_t(Count) * 8 > Pe.SizeOfOptionalHeader) {
    throw V.Fail(
        Opt + 92,
        fmt::format("optional header NumberOfRvaAndSizes: {} directories do not fit in {} bytes",
                    Count, Pe.SizeOfOptionalHeader));
  }
  for (uint32_t I = 0; I < Count; ++I) {
    uint64_t At = Opt + 96 + 8 * I;
    Pe.Directories.push_back(
        {V.U32(At, "data directory VirtualAddress"), V.U32(At + 4, "data directory Size")});
  }
  // A power of two shares no bit with its predecessor: 0x20 & 0x1F is 0, while 0x30 & 0x2F is 0x20
  // and fails. Zero would slip through that test, so it is checked separately; later code also
  // divides by this value.
  if (Pe.SectionAlignment == 0 || (Pe.SectionAlignment & (Pe.SectionAlignment - 1)) != 0) {
    throw V.Fail(Opt + 32, fmt::format("optional header SectionAlignment: {} is not a power of two",
                                       Pe.SectionAlignment));
  }

  // The table starts after the stated size of the optional header, not after the directories that
  // were read.
  Pe.SectionTableOffset = uint32_t(Opt + Pe.SizeOfOptionalHeader);
  V.Require(Pe.SectionTableOffset, uint64_t(NumberOfSections) * SECTION_HEADER_SIZE,
            "section table");
  for (uint16_t I = 0; I < NumberOfSections; ++I) {
    uint64_t At = Pe.SectionTableOffset + uint64_t(I) * SECTION_HEADER_SIZE;
    SectionHeader S = ReadSectionHeader(V, At);
    // A section that occupies no file bytes may carry any raw pointer, so its pointer is not
    // checked.
    if (S.SizeOfRawData != 0) {
      V.Require(S.PointerToRawData, S.SizeOfRawData,
                fmt::format("raw data of section {} (header at 0x{:X})", S.Name, At));
    }
    // Added in 64 bits, so that an RVA of 0xFFFFFFF0 with size 0x20 gives 0x100000010 and fails
    // rather than wrapping to 0x10.
    if (uint64_t(S.VirtualAddress) + S.VirtualSize > Pe.SizeOfImage) {
      throw V.Fail(At + 12,
                   fmt::format("section {}: RVA 0x{:X} + size 0x{:X} lies past SizeOfImage 0x{:X}",
                               S.Name, S.VirtualAddress, S.VirtualSize, Pe.SizeOfImage));
    }
    Pe.Sections.push_back(S);
  }
  return Pe;
}

// Words come out in the fixed order of the calls below, whatever the bits' positions, and bits
// without a word are dropped. For example, 0x60000020 gives "code read execute", and 0 gives an
// empty string.
std::string SectionFlagsText(uint32_t C) {
  std::string Out;
  auto Add = [&](bool On, const char *Word) {
    if (!On) return;
    if (!Out.empty()) Out += ' ';
    Out += Word;
  };
  Add(C & SCN_CNT_CODE, "code");
  Add(C & SCN_CNT_INITIALIZED_DATA, "data");
  Add(C & SCN_CNT_UNINITIALIZED_DATA, "bss");
  Add(C & SCN_MEM_READ, "read");
  Add(C & SCN_MEM_WRITE, "write");
  Add(C & SCN_MEM_EXECUTE, "execute");
  Add(C & SCN_MEM_DISCARDABLE, "discardable");
  return Out;
}

}  // namespace pulsetrail
