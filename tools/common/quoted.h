// Text as a person reads it in a report line: quoted, with line ends, tabs,
// quotes, backslashes and bytes outside printable ASCII escaped.
#pragma once

#include <string>

namespace pulsetrail {

// "PD Reset\r\n" -> "PD Reset\\r\\n", quoted.
std::string Quoted(const std::string &Text);

}  // namespace pulsetrail
