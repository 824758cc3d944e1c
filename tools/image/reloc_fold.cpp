#include "tools/image/reloc_fold.h"

#include <fmt/core.h>

#include "tools/image/bytes.h"
#include "tools/image/pe.h"
#include "tools/image/reloc.h"

namespace pulsetrail {

namespace {
// Relocation blocks start on a 32-bit boundary.
constexpr uint32_t RELOCATION_ALIGNMENT = 4;

uint64_t AlignUp(uint64_t Value, uint32_t Alignment) {
  return (Value + Alignment - 1) / Alignment * Alignment;
}
}  // namespace

std::vector<uint8_t> FoldRelocations(const std::vector<uint8_t> &Bytes, const std::string &File) {
  const PeImage Pe = ReadPe(Bytes, File);
  const DataDirectory Relocations = Pe.Directory(DIRECTORY_BASE_RELOCATION);
  const size_t Count = Pe.Sections.size();
  if (Count < 2 || Relocations.Size == 0 ||
      Relocations.VirtualAddress != Pe.Sections.back().VirtualAddress ||
      Relocations.Size != Pe.Sections.back().VirtualSize) {
    return Bytes;
  }
  const SectionHeader &Last = Pe.Sections.back();
  const SectionHeader &Prev = Pe.Sections[Count - 2];
  const uint64_t LastHeader = Pe.SectionTableOffset + uint64_t(Count - 1) * SECTION_HEADER_SIZE;
  const uint64_t PrevHeader = LastHeader - SECTION_HEADER_SIZE;
  const uint64_t Coff = uint64_t(Pe.NtHeaderOffset) + 4;
  const uint64_t Opt = Coff + 20;
  ByteView V(Bytes, File);
  if (Relocations.Size > Last.SizeOfRawData) {
    throw V.Fail(LastHeader + 16,
                 fmt::format("section {} SizeOfRawData: 0x{:X} does not hold the 0x{:X} bytes of "
                             "the base relocation table",
                             Last.Name, Last.SizeOfRawData, Relocations.Size));
  }
  if (Prev.SizeOfRawData == 0 || Prev.VirtualSize > Prev.SizeOfRawData) {
    throw V.Fail(PrevHeader + 8,
                 fmt::format("section {}: VirtualSize 0x{:X} against SizeOfRawData 0x{:X}; the "
                             "relocations can only follow a section the file holds whole",
                             Prev.Name, Prev.VirtualSize, Prev.SizeOfRawData));
  }
  if (uint64_t(Prev.PointerToRawData) + Prev.SizeOfRawData != Last.PointerToRawData ||
      uint64_t(Prev.VirtualAddress) + Prev.VirtualSize > Last.VirtualAddress) {
    throw V.Fail(LastHeader + 12,
                 fmt::format("section {} (RVA 0x{:X}, file offset 0x{:X}) does not follow section "
                             "{} (RVA 0x{:X} + 0x{:X}, file offset 0x{:X} + 0x{:X}) directly",
                             Last.Name, Last.VirtualAddress, Last.PointerToRawData, Prev.Name,
                             Prev.VirtualAddress, Prev.VirtualSize, Prev.PointerToRawData,
                             Prev.SizeOfRawData));
  }
  const uint64_t FileEnd = uint64_t(Last.PointerToRawData) + Last.SizeOfRawData;
  if (Bytes.size() != FileEnd) {
    throw V.Fail(FileEnd, fmt::format("0x{:X} bytes follow the last section {}; only an image "
                                      "that ends with its relocations can have them moved",
                                      Bytes.size() - FileEnd, Last.Name));
  }
  const uint64_t LastEnd = uint64_t(Last.VirtualAddress) + Last.SizeOfRawData;
  for (size_t I = 0; I < Pe.Directories.size(); ++I) {
    const DataDirectory &D = Pe.Directories[I];
    if (I == DIRECTORY_BASE_RELOCATION || D.Size == 0) continue;
    if (D.VirtualAddress < LastEnd && uint64_t(D.VirtualAddress) + D.Size > Last.VirtualAddress) {
      throw V.Fail(Opt + 96 + 8 * I,
                   fmt::format("data directory {} (RVA 0x{:X}, 0x{:X} bytes) lies in section {} "
                               "with the relocations, which would move without it",
                               I, D.VirtualAddress, D.Size, Last.Name));
    }
  }
  // The table is read as a whole before it moves: a damaged one is refused.
  const uint64_t TableAt = Last.PointerToRawData;
  ReadRelocations(V, TableAt, Relocations.Size);

  const uint32_t NewRva =
      uint32_t(AlignUp(uint64_t(Prev.VirtualAddress) + Prev.VirtualSize, RELOCATION_ALIGNMENT));
  const uint64_t NewOffset = uint64_t(Prev.PointerToRawData) + (NewRva - Prev.VirtualAddress);
  const uint64_t NewEnd = AlignUp(NewOffset + Relocations.Size, Pe.FileAlignment);
  std::vector<uint8_t> Out(Bytes.begin(), Bytes.begin() + NewOffset);
  Out.insert(Out.end(), Bytes.begin() + TableAt, Bytes.begin() + TableAt + Relocations.Size);
  Out.resize(NewEnd, 0);

  SectionHeader Grown = Prev;
  Grown.VirtualSize = NewRva + Relocations.Size - Prev.VirtualAddress;
  Grown.SizeOfRawData = uint32_t(NewEnd - Prev.PointerToRawData);
  // The header's COFF relocation and line-number fields are 0 in an image
  // and stay so.
  WriteSectionHeader(Out, PrevHeader, Grown);
  std::fill(Out.begin() + LastHeader, Out.begin() + LastHeader + SECTION_HEADER_SIZE, uint8_t(0));

  Put16(Out, Coff + 2, uint16_t(Count - 1));
  uint32_t Code = 0, Data = 0;
  for (size_t I = 0; I + 1 < Count; ++I) {
    const SectionHeader &S = I + 2 == Count ? Grown : Pe.Sections[I];
    if (S.Characteristics & SCN_CNT_CODE) Code += S.SizeOfRawData;
    if (S.Characteristics & SCN_CNT_INITIALIZED_DATA) Data += S.SizeOfRawData;
  }
  Put32(Out, Opt + 4, Code);
  Put32(Out, Opt + 8, Data);
  Put32(Out, Opt + 56,
        uint32_t(AlignUp(uint64_t(Grown.VirtualAddress) + Grown.VirtualSize, Pe.SectionAlignment)));
  Put32(Out, Opt + 96 + 8 * DIRECTORY_BASE_RELOCATION, NewRva);

  // The folded image reads as a PE32, and its relocations where they now lie.
  ReadPe(Out, File);
  ReadRelocations(ByteView(Out, File), NewOffset, Relocations.Size);
  return Out;
}

}  // namespace pulsetrail
