/*
 * Decodes base relocation blocks into a flat list of sites and adds a base change to the 32-bit
 * word at each one. The two steps are separate, so a reader can validate a table without touching
 * the image, and the caller decides through ToOffset how an RVA maps to image bytes.
 */
#include "tools/image/reloc.h"

#include <fmt/core.h>

#include "tools/image/bytes.h"

namespace pulsetrail {

std::vector<RelocationSite> ReadRelocations(const ByteView &View, uint64_t Offset, uint32_t Size) {
  View.Require(Offset, Size, "base relocation directory");
  std::vector<RelocationSite> Sites;
  uint64_t At = Offset;
  uint64_t End = Offset + Size;
  while (At < End) {
    if (End - At < 8) {
      throw View.Fail(
          At,
          fmt::format("base relocation block: {} bytes left, a block header needs 8", End - At));
    }
    uint32_t PageRva = View.U32(At, "base relocation PageRVA");
    uint32_t BlockSize = View.U32(At + 4, "base relocation BlockSize");
    // The minimum of 8 also guarantees that At advances; a block size of 0 would loop forever.
    if (BlockSize < 8 || BlockSize % 2 != 0 || BlockSize > End - At) {
      throw View.Fail(
          At + 4,
          fmt::format(
              "base relocation BlockSize: {} is not an even size from 8 to the {} bytes left "
              "in the directory",
              BlockSize, End - At));
    }
    for (uint64_t E = At + 8; E < At + BlockSize; E += 2) {
      uint16_t Entry = View.U16(E, "base relocation entry");
      uint8_t Type = uint8_t(Entry >> 12);
      if (Type == REL_BASED_ABSOLUTE) continue;
      if (Type != REL_BASED_HIGHLOW) {
        throw View.Fail(
            E,
            fmt::format("base relocation entry: type {} is not HIGHLOW (3) or padding (0)", Type));
      }
      // The low 12 bits are the offset in the page: entry 0x3A10 on page 0x2000 has type 3 and
      // gives RVA 0x2A10.
      Sites.push_back({PageRva + (Entry & 0x0FFFu), Type});
    }
    At += BlockSize;
  }
  return Sites;
}

void ApplyRelocations(std::vector<uint8_t> &Image, const std::vector<RelocationSite> &Sites,
                      uint32_t Delta, const std::function<int64_t(uint32_t)> &ToOffset,
                      const std::string &File) {
  // Check every site before changing any, so a bad table leaves the image as it was.
  for (const RelocationSite &S : Sites) {
    int64_t Off = ToOffset(S.Rva);
    if (Off < 0 || uint64_t(Off) + 4 > Image.size()) {
      throw Error(
          fmt::format("{}: base relocation at RVA 0x{:X} points outside the image", File, S.Rva));
    }
  }
  for (const RelocationSite &S : Sites) {
    size_t Off = size_t(ToOffset(S.Rva));
    // The sum wraps modulo 2^32, which is how an image moves down: 0x10340 plus 0xFFFFF000 gives
    // 0xF340.
    Put32(Image, Off, Get32(Image, Off) + Delta);
  }
}

}  // namespace pulsetrail
