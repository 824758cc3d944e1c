#include "tools/image/tests/fixtures.h"

#include <stdexcept>

#include "tools/common/file_io.h"
#include "tools/image/ffs.h"
#include "tools/image/flash.h"

namespace pulsetrail::test {

const std::vector<uint8_t> &BuiltPe() {
  static const std::vector<uint8_t> Bytes = ReadFile(PT_FIRMWARE_EFI);
  return Bytes;
}
const std::vector<uint8_t> &BuiltTe() {
  static const std::vector<uint8_t> Bytes = ReadFile(PT_FIRMWARE_TE);
  return Bytes;
}
const std::vector<uint8_t> &BuiltFfs() {
  static const std::vector<uint8_t> Bytes = ReadFile(PT_FIRMWARE_FFS);
  return Bytes;
}
const std::vector<uint8_t> &BuiltFv() {
  static const std::vector<uint8_t> Bytes = ReadFile(PT_FIRMWARE_FV);
  return Bytes;
}

// Works from the size stored in the header, and stops at the end of B if a damaged size reaches
// further. The 24 header bytes must be present.
void FixFfsChecksums(std::vector<uint8_t> &B, size_t Offset) {
  uint32_t Size = B[Offset + 20] | B[Offset + 21] << 8 | B[Offset + 22] << 16;
  uint8_t Sum = 0;
  for (size_t I = Offset + FFS_HEADER_SIZE; I < Offset + Size && I < B.size(); ++I)
    Sum = uint8_t(Sum + B[I]);
  if (B[Offset + 19] & FFS_ATTRIB_CHECKSUM) B[Offset + 17] = uint8_t(0x100 - Sum);
  B[Offset + 16] = 0;
  Sum = 0;
  for (size_t I = 0; I < FFS_HEADER_SIZE; ++I) {
    if (I != 17 && I != 23) Sum = uint8_t(Sum + B[Offset + I]);
  }
  B[Offset + 16] = uint8_t(0x100 - Sum);
}

void FixFvChecksum(std::vector<uint8_t> &Fv) {
  uint16_t Length = uint16_t(Fv[48] | Fv[49] << 8);
  // The old checksum must be out of the way before the words are summed.
  Fv[50] = Fv[51] = 0;
  uint16_t Sum = 0;
  for (size_t I = 0; I + 1 < Length && I + 1 < Fv.size(); I += 2)
    Sum = uint16_t(Sum + (Fv[I] | Fv[I + 1] << 8));
  Sum = uint16_t(0x10000 - Sum);
  Fv[50] = uint8_t(Sum);
  Fv[51] = uint8_t(Sum >> 8);
}

size_t FfsSectionOffset(const std::vector<uint8_t> &Ffs, uint8_t Type) {
  return size_t(SectionDataOffset(Ffs, Type, "fixture") - SECTION_COMMON_HEADER_SIZE);
}

}  // namespace pulsetrail::test
