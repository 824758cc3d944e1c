// PEI dependency expressions evaluated against the PPIs installed so far:
// the byte code of a PEI_DEPEX section, decoded by the image library's
// reader, run on a stack of truth values.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/common/guid.h"

namespace pulsetrail::emu {

struct DepexVerdict {
  enum class Kind : uint8_t { Satisfied, Unsatisfied, Malformed };
  Kind Result = Kind::Malformed;
  // Malformed: the offset and what is wrong ("offset 3: AND needs two values").
  std::string Problem;
  // PPIs the expression pushed that are not installed, in the order pushed.
  std::vector<Guid> Missing;

  bool Satisfied() const { return Result == Kind::Satisfied; }
};

// Evaluates Expression (the section's contents) with Installed telling
// whether a PPI is installed. The expression must end with END leaving
// exactly one value; a missing END, an unknown opcode, a cut GUID, a value
// too few, bytes after END, or BEFORE, AFTER and SOR (which belong to DXE
// drivers' expressions) make it Malformed.
DepexVerdict EvaluateDepex(const std::vector<uint8_t> &Expression,
                           const std::function<bool(const Guid &)> &Installed);

// "satisfied", "waits for PPI ...", "malformed: ..." for reports.
std::string DescribeVerdict(const DepexVerdict &V);

}  // namespace pulsetrail::emu
