// Errors of the host tools: every message says which file, where in it, and
// what was expected there.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <fmt/core.h>

#include "tools/common/path_text.h"

namespace pulsetrail {

// A failure the user can act on; main() prints what() after "pulsetrail: ".
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A command line the program cannot act on: an unknown option, a missing or
// malformed value. The program ends with status 2 for it, 1 for other
// errors.
class UsageError : public Error {
 public:
  using Error::Error;
};

// Runs the checks of a command's options: any Error they throw is a usage
// error.
template <class Fn>
auto CheckingUsage(Fn &&Check) -> decltype(Check()) {
  try {
    return Check();
  } catch (const UsageError &) {
    throw;
  } catch (const Error &E) {
    throw UsageError(E.what());
  }
}

// A problem at a place in an input file.
inline Error FileError(const std::string &File, uint64_t Offset, const std::string &What) {
  return Error(fmt::format("{}: offset 0x{:X}: {}", PathText(File), Offset, What));
}

// Thrown by a subcommand to end the program with a given status after it has
// already said what it needed to.
struct ExitStatus {
  int Code;
};

}  // namespace pulsetrail
