// Shared rule of the parser fuzz targets: a parser may refuse its input only
// with pulsetrail::Error, whose message is one non-empty line naming the
// file. Any other exception escapes and libFuzzer reports it as a crash, as
// it does every sanitizer finding.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/common/error.h"

namespace fuzz {

// The name the harnesses give their input; messages must mention it.
inline const std::string INPUT_NAME = "fuzz-input.bin";

[[noreturn]] inline void Broken(const char *What, const std::string &Detail) {
  std::fprintf(stderr, "parser property broken: %s: %s\n", What, Detail.c_str());
  std::abort();
}

inline void CheckRefusal(const pulsetrail::Error &E) {
  const std::string M = E.what();
  if (M.empty()) Broken("empty message", M);
  if (M.find('\n') != std::string::npos) Broken("message of more than one line", M);
  if (M.find(INPUT_NAME) == std::string::npos) Broken("message does not name the file", M);
}

// Runs Body; a refusal must be well formed, anything else propagates.
template <typename F>
bool Accepts(F &&Body) {
  try {
    Body();
    return true;
  } catch (const pulsetrail::Error &E) {
    CheckRefusal(E);
    return false;
  }
}

}  // namespace fuzz
