// What the build was made from, for `pulsetrail --version`.
#pragma once

#include <string_view>

namespace pulsetrail {

// The project's version, e.g. "0.1.0".
std::string_view BuildVersion();
// The git commit the sources were at ("-modified" after it when tracked files
// had changed), or "unknown" when built outside a git checkout.
std::string_view BuildCommit();

}  // namespace pulsetrail
