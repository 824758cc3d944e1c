// Paths as they appear in messages: a file name may hold any byte but '/'
// and NUL, and a newline or escape sequence in it must not break a message
// into two lines or drive the terminal.
#pragma once

#include <string>
#include <string_view>

namespace pulsetrail {

// The path with control characters (0x00-0x1F, 0x7F) written as \n, \r, \t
// or \xNN; every other byte is kept.
std::string PathText(std::string_view Path);

}  // namespace pulsetrail
