// What the image-file fuzz targets all run after their own reader: the
// description `inspect` prints, and, for firmware files, the lookups the
// trail reader (`--fv`) and the emulator's loader make.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/image/flash.h"
#include "tools/image/flash_describe.h"
#include "tools/image/inspect.h"
#include "tools/image/load.h"
#include "fuzz/targets/parser_check.h"

namespace fuzz {

// `inspect`'s description, as text and as JSON.
inline void CheckDescription(const std::vector<uint8_t> &Bytes) {
  Accepts([&] {
    const auto Description = pulsetrail::DescribeImageFile(Bytes, INPUT_NAME);
    (void)pulsetrail::DescriptionText(Description);
    (void)Description.dump();
  });
}

// The whole-image walk `inspect` runs on volumes and flash images: damage
// is recorded, never thrown, so only the size and 32-bit limits may refuse.
inline void CheckFlashImage(const std::vector<uint8_t> &Bytes) {
  Accepts([&] {
    const pulsetrail::FlashImage Image = pulsetrail::ReadFlashImage(Bytes, INPUT_NAME);
    (void)pulsetrail::DescriptionText(pulsetrail::DescribeFlashImage(Image));
  });
}

// The trail reader's file listing and the emulator's loader, then `inspect`.
inline void CheckFirmwareFile(const std::vector<uint8_t> &Bytes) {
  Accepts([&] { (void)pulsetrail::ListFirmwareFiles(Bytes, INPUT_NAME); });
  Accepts([&] { (void)pulsetrail::LoadImage(Bytes, INPUT_NAME); });
  CheckDescription(Bytes);
  CheckFlashImage(Bytes);
}

}  // namespace fuzz
