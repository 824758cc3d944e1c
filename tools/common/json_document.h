// The one printer of the program's JSON: every command's output and every
// error go through it, so that each document starts with schema_version,
// keeps its members in the order the renderer gave them, and carries text
// that is not UTF-8 in the one safe form (json_text.h).
#pragma once

#include <string>

#include "tools/common/json_fields.h"

namespace pulsetrail {

// Raised when a key changes meaning or goes away; new keys leave it alone.
// 2: hex strings decided by each value's kind (mapped_at, the flash
// commands' and --dispatch's addresses), `path` in every command, `length`
// for a range of the image, damage as records.
inline constexpr int JSON_SCHEMA_VERSION = 2;

// Body (an object) as the document printed: schema_version first, then
// Body's members in their order, dumped with a two-space indent and a
// final newline.
std::string JsonDocument(const Json &Body);

// The document of an error: the line printed on stderr, the exit status
// and its class ("usage" for status 2, "failed" otherwise).
Json JsonError(const std::string &Message, int ExitStatus);

}  // namespace pulsetrail
