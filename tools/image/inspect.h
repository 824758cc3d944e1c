// What `pulsetrail inspect` shows of a PE32, TE, FFS or firmware-volume file,
// as one JSON document (printed as is with --json, as indented text without).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/json_fields.h"

namespace pulsetrail {

// Recognises the kind of file and describes it; every check of the readers
// applies, so malformed input throws FileError naming offset and field.
Json DescribeImageFile(const std::vector<uint8_t> &Bytes, const std::string &Name);

// The description as indented "key: value" lines; numbers that are
// addresses, offsets, sizes or fields print in hexadecimal.
std::string DescriptionText(const Json &Description);

}  // namespace pulsetrail
