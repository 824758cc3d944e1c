// How `inspect` shows a description as text: by default one line per
// volume, file and section (offset, address, type, GUID, name, size,
// state, problems) in a table that fits Width columns, the damage listed
// after it; DescriptionText (inspect.h) gives every field.
#pragma once

#include <cstddef>
#include <string>

#include "tools/common/json_fields.h"

namespace pulsetrail {

struct TextStyle {
  size_t Width = 80;    // columns to fill
  bool Unicode = true;  // "…" where ASCII has "~"
};

std::string CompactDescriptionText(const Json &Description, const TextStyle &Style);

}  // namespace pulsetrail
