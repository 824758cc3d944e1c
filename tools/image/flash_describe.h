// What `inspect` shows of a whole flash image or volume: regions, volumes,
// files, sections and nested content, each fault in place, as one JSON
// document (DescriptionText prints it as text).
#pragma once

#include "tools/common/json_fields.h"
#include "tools/image/flash.h"

namespace pulsetrail {

// The description; "errors" counts the faults and "damage" lists them.
Json DescribeFlashImage(const FlashImage &Image);

// EFI_FVB2 volume attributes as words, e.g. "read enabled, memory mapped,
// erase polarity 1, alignment 16".
std::string VolumeAttributesText(uint32_t Attributes);

}  // namespace pulsetrail
