// The flash descriptor at the start of a board's SPI flash: signature
// 0x0FF0A55A at offset 0x10, then the map that locates the region table.
// Each region register holds base and limit in 4 KiB units (bits 14:0 and
// 30:16); a region whose base lies above its limit is unused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pulsetrail {

constexpr uint32_t FLASH_DESCRIPTOR_SIGNATURE = 0x0FF0A55A;
constexpr uint32_t FLASH_DESCRIPTOR_SIGNATURE_OFFSET = 0x10;

struct FlashRegionEntry {
  unsigned Index = 0;
  std::string Name;   // "descriptor", "BIOS", "ME", "GbE", "platform data", ...
  uint64_t Base = 0;  // first byte
  uint64_t End = 0;   // one past the last byte
  bool Used = false;
};

struct FlashDescriptor {
  uint64_t RegionTableOffset = 0;
  std::vector<FlashRegionEntry> Regions;  // used and unused, in register order
  // The BIOS region, when used and inside the image.
  const FlashRegionEntry *Bios() const;
};

// The descriptor of Bytes, or nullopt when the signature is not there.
// Throws FileError naming File when the signature is there but the region
// table or a used region lies outside the image.
std::optional<FlashDescriptor> ReadFlashDescriptor(const std::vector<uint8_t> &Bytes,
                                                   const std::string &File);

}  // namespace pulsetrail
