// Terse Executable images: a PE32 with its DOS and NT headers replaced by a
// 40-byte header. Section headers, section contents and RVAs are kept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/image/pe.h"

namespace pulsetrail {

constexpr uint16_t TE_SIGNATURE = 0x5A56;  // "VZ"
constexpr uint32_t TE_HEADER_SIZE = 40;

struct TeHeader {
  uint16_t Machine = 0;
  uint8_t NumberOfSections = 0;
  uint8_t Subsystem = 0;
  uint16_t StrippedSize = 0;
  uint32_t AddressOfEntryPoint = 0;
  uint32_t BaseOfCode = 0;
  uint64_t ImageBase = 0;
  DataDirectory BaseRelocation;
  DataDirectory Debug;
};

struct TeImage {
  TeHeader Header;
  std::vector<SectionHeader> Sections;
  std::vector<uint8_t> Bytes;  // the whole TE file, header first

  // TE file offset of an RVA: RVA - StrippedSize + 40 (file layout equals
  // memory layout in an image linked to run in place).
  int64_t RvaToOffset(uint32_t Rva) const {
    return int64_t(Rva) - Header.StrippedSize + TE_HEADER_SIZE;
  }
  // Address the header must sit at for the image to run in place unrelocated.
  uint64_t HeaderAddress() const { return Header.ImageBase - TE_HEADER_SIZE + Header.StrippedSize; }
  // End of the highest section in memory, rounded to nothing: the bytes of
  // address space the image spans from ImageBase.
  uint32_t ImageSpan() const;
};

// The image base an image gets when its TE header sits at HeaderAddress.
inline uint64_t ImageBaseForHeaderAt(uint64_t HeaderAddress, uint16_t StrippedSize) {
  return HeaderAddress + TE_HEADER_SIZE - StrippedSize;
}

bool LooksLikeTe(const std::vector<uint8_t> &Bytes);

// Checks that a PE32 image can become a TE image that runs in place: IA-32,
// file layout equal to memory layout, at most 255 sections, a stripped size
// that fits 16 bits. Throws FileError otherwise.
void CheckRunsInPlace(const PeImage &Pe, const std::vector<uint8_t> &Bytes,
                      const std::string &File);

// Builds the TE image of Pe (not rebased: ImageBase stays the PE's).
TeImage BuildTe(const PeImage &Pe, const std::vector<uint8_t> &Bytes, const std::string &File);

// Reads and checks a TE image: signature, section table and every section's
// raw data inside the file, directories inside the image.
TeImage ReadTe(const std::vector<uint8_t> &Bytes, const std::string &File);

// Moves the image so that it runs in place with its header at HeaderAddress:
// new ImageBase = HeaderAddress + 40 - StrippedSize, every base relocation
// adjusted by the difference. Throws Error when the new base breaks the
// section alignment (Alignment, the PE's SectionAlignment) or is not 32-bit.
void RebaseTe(TeImage &Te, uint64_t HeaderAddress, uint32_t Alignment, const std::string &File);

// Writes Header into the first 40 bytes of Te.Bytes.
void StoreTeHeader(TeImage &Te);

}  // namespace pulsetrail
