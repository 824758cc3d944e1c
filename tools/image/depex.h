// Dependency expressions: the byte code of a PEI_DEPEX or DXE_DEPEX section
// (a postfix program on a stack of truth values) and their text form, an
// infix expression over PPI GUIDs or names:
//   EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI AND (B19E5E05-... OR NOT TRUE)
// NOT binds tightest, then AND, then OR; AND and OR group to the left.
// The one reader of the byte code: inspect, the flash walk and the
// dispatching emulator all decode through it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/guid.h"

namespace pulsetrail {

// A PEIM's expression may use PUSH, AND, OR, NOT, TRUE, FALSE and END;
// a DXE driver's may also open with BEFORE, AFTER or SOR.
enum class DepexKind : uint8_t { Pei, Dxe };

// A corrupt section must not make the decoder or the printer do unbounded
// work: at most this many opcodes and this many values on the stack.
constexpr size_t DEPEX_MAX_OPCODES = 4096;
constexpr size_t DEPEX_MAX_DEPTH = 256;

struct DepexOp {
  uint8_t Opcode = 0;
  uint32_t Offset = 0;  // in the expression
  Guid Operand;         // of PUSH, BEFORE and AFTER
};

struct DepexProblem {
  uint32_t Offset = 0;  // in the expression
  std::string What;     // "AND needs two values", "the expression ends without END", ...
};

struct DecodedDepex {
  // The opcodes read, END included; up to the problem when there is one.
  std::vector<DepexOp> Ops;
  // Why the expression cannot be evaluated; nullopt when it can.
  std::optional<DepexProblem> Problem;
  bool Ok() const { return !Problem.has_value(); }
};

// Reads the byte code and checks that it can be evaluated: known opcodes,
// whole GUIDs, enough values for each operator, END leaving exactly one
// value and closing the section; for a PEI expression no BEFORE, AFTER or
// SOR, for a DXE one each only where it may stand.
DecodedDepex DecodeDepex(const uint8_t *Data, size_t Size, DepexKind Kind);
inline DecodedDepex DecodeDepex(const std::vector<uint8_t> &Bytes, DepexKind Kind) {
  return DecodeDepex(Bytes.data(), Bytes.size(), Kind);
}

// The expression as text; needs Ok(). Known PPIs are given by name, others
// by GUID, with the parentheses the grouping needs and no others, so that
// CompileDepex gives the same bytes back.
std::string DepexText(const DecodedDepex &D);
// The opcodes one by one ("PUSH 1234... AND END"), for an expression that
// cannot be printed as text.
std::string DepexOpcodesText(const DecodedDepex &D);
// "offset 3: AND needs two values".
std::string DepexProblemText(const DepexProblem &P);

// Compiles the text form to byte code ending with END. Throws Error naming
// the column (from 1) and what was expected there; for Pei, BEFORE, AFTER
// and SOR are refused with the reason.
std::vector<uint8_t> CompileDepex(const std::string &Text, DepexKind Kind = DepexKind::Pei);

const char *DepexOpcodeName(uint8_t Opcode);

// The PPIs the tools know by name (as the PI specification names them).
struct KnownPpi {
  const char *Name;
  Guid Id;
};
const std::vector<KnownPpi> &KnownPpis();
// Case-insensitive; nullopt for a name the tools do not know.
std::optional<Guid> KnownPpiByName(const std::string &Name);
// The name, or nullptr.
const char *KnownPpiName(const Guid &Id);

}  // namespace pulsetrail
