// What a path names, in words for messages: "a FIFO", "a character device".
#pragma once

#include <sys/types.h>

#include <string>

namespace pulsetrail {

std::string FileKindName(mode_t Mode);
// The kind of what Path names now, following symbolic links.
std::string FileKindName(const std::string &Path);

}  // namespace pulsetrail
