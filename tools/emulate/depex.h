// PEI dependency expressions evaluated against the PPIs installed so far:
// the byte code of a PEI_DEPEX section run on a stack of truth values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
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
  // BEFORE / AFTER and SOR belong to DXE expressions. A PEI dispatcher has
  // no ordering against named files, so they are noted and not applied: a
  // leading BEFORE or AFTER leaves the rest of the expression to decide.
  std::optional<Guid> Before, After;
  bool Sor = false;

  bool Satisfied() const { return Result == Kind::Satisfied; }
};

// Evaluates Expression (the section's contents) with Installed telling
// whether a PPI is installed. The expression must end with END leaving
// exactly one value; a missing END, an unknown opcode, a cut GUID, a value
// too few, or bytes after END make it Malformed.
DepexVerdict EvaluateDepex(const std::vector<uint8_t> &Expression,
                           const std::function<bool(const Guid &)> &Installed);

// "satisfied", "waits for PPI ...", "malformed: ..." for reports.
std::string DescribeVerdict(const DepexVerdict &V);

}  // namespace pulsetrail::emu
