// Base relocations: blocks of {PageRVA, BlockSize, UINT16 entries}; IA-32
// uses HIGHLOW (add the delta to a 32-bit word) and ABSOLUTE (padding).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pulsetrail {

constexpr uint8_t REL_BASED_ABSOLUTE = 0;
constexpr uint8_t REL_BASED_HIGHLOW = 3;

struct RelocationSite {
  uint32_t Rva;
  uint8_t Type;
};

class ByteView;

// Decodes the relocation directory held at [Offset, Offset + Size) of View.
// Padding entries are skipped; any type other than HIGHLOW is an error, as
// is a block whose size is below 8, odd, or past the directory.
std::vector<RelocationSite> ReadRelocations(const ByteView &View, uint64_t Offset, uint32_t Size);

// Adds Delta to each HIGHLOW site. ToOffset maps an RVA to an offset in
// Image, or -1 when the RVA lies outside it (an error naming the site).
void ApplyRelocations(std::vector<uint8_t> &Image, const std::vector<RelocationSite> &Sites,
                      uint32_t Delta, const std::function<int64_t(uint32_t)> &ToOffset,
                      const std::string &File);

}  // namespace pulsetrail
