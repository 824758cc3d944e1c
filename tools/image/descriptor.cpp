/*
 * Checks the signature, follows the map word to the region table and turns its five registers into
 * byte ranges. A missing signature is an ordinary nullopt, while a table or used region outside
 * the image throws. Bios then searches the finished list.
 */
#include "tools/image/descriptor.h"

#include <fmt/core.h>

#include "tools/image/bytes.h"

namespace pulsetrail {

namespace {
// Region registers in order; the first five are the ones every part has.
constexpr const char *REGION_NAMES[] = {"descriptor", "BIOS", "ME", "GbE", "platform data"};
constexpr unsigned REGION_COUNT = 5;
constexpr unsigned BIOS_REGION = 1;
}  // namespace

// The pointer leads into Regions, so it holds only while this descriptor lives and the vector is
// unchanged.
const FlashRegionEntry *FlashDescriptor::Bios() const {
  for (const FlashRegionEntry &R : Regions) {
    if (R.Index == BIOS_REGION && R.Used) return &R;
  }
  return nullptr;
}

std::optional<FlashDescriptor> ReadFlashDescriptor(const std::vector<uint8_t> &Bytes,
                                                   const std::string &File) {
  ByteView V(Bytes, File);
  if (!V.Contains(FLASH_DESCRIPTOR_SIGNATURE_OFFSET, 8) ||
      V.U32(FLASH_DESCRIPTOR_SIGNATURE_OFFSET, "flash descriptor signature") !=
          FLASH_DESCRIPTOR_SIGNATURE) {
    return std::nullopt;
  }
  FlashDescriptor D;
  // FLMAP0: bits 23:16 give the region table's offset in 16-byte units.
  uint32_t Map0 = V.U32(FLASH_DESCRIPTOR_SIGNATURE_OFFSET + 4, "flash descriptor FLMAP0");
  // A field of 0x04 puts the table at 0x40.
  D.RegionTableOffset = uint64_t((Map0 >> 16) & 0xFF) << 4;
  for (unsigned I = 0; I < REGION_COUNT; ++I) {
    uint64_t At = D.RegionTableOffset + 4 * I;
    uint32_t Reg = V.U32(At, fmt::format("flash region register {} ({})", I, REGION_NAMES[I]));
    FlashRegionEntry R;
    R.Index = I;
    R.Name = REGION_NAMES[I];
    uint64_t Base = uint64_t(Reg & 0x7FFF) << 12;
    // The limit names the last 4 KiB block, so its low 12 bits are filled: 0x7FF gives 0x7FFFFF,
    // and End becomes 0x800000.
    uint64_t Limit = uint64_t((Reg >> 16) & 0x7FFF) << 12 | 0xFFF;
    R.Used = Base <= Limit;
    R.Base = Base;
    R.End = Limit + 1;
    // An unused region's bounds mean nothing, so they are not checked.
    if (R.Used && R.End > Bytes.size()) {
      throw V.Fail(
          At, fmt::format(
                  "flash region {} ({}): 0x{:X}-0x{:X} reaches past the end of the image (0x{:X} "
                  "bytes)",
                  I, R.Name, R.Base, R.End - 1, Bytes.size()));
    }
    D.Regions.push_back(R);
  }
  return D;
}

}  // namespace pulsetrail
