/*
 * Runs a dependency expression as a small stack machine and turns the outcome into report text.
 * EvaluateDepex walks the bytes once, asks the Installed callback about each pushed GUID, and
 * collects the answer, the missing PPIs and any problem in one DepexVerdict. DescribeVerdict works
 * from that verdict alone, so it can be called later without the expression or the PPI state.
 */
#include "tools/emulate/depex.h"

#include <fmt/core.h>

#include "tools/image/ffs.h"

namespace pulsetrail::emu {

namespace {

// A dependency expression worth running has a few dozen operands; the bound
// keeps a corrupt section from growing the stack without end.
constexpr size_t MAX_DEPTH = 256;

// Indexed by the opcode itself, so the order of the names must follow the DEPEX_ values up to
// DEPEX_SOR.
const char *OpName(uint8_t Op) {
  static const char *const Names[] = {"BEFORE", "AFTER", "PUSH",  "AND", "OR",
                                      "NOT",    "TRUE",  "FALSE", "END", "SOR"};
  return Op <= DEPEX_SOR ? Names[Op] : "?";
}

}  // namespace

// PUSH A, PUSH B, AND, END with only A installed takes the stack through [true], [true, false],
// [false]. The result is Unsatisfied with B in Missing, which DescribeVerdict words as "waits for
// PPI B".
DepexVerdict EvaluateDepex(const std::vector<uint8_t> &Expression,
                           const std::function<bool(const Guid &)> &Installed) {
  DepexVerdict V;
  auto Fail = [&](size_t At, const std::string &What) {
    V.Result = DepexVerdict::Kind::Malformed;
    V.Problem = fmt::format("offset {}: {}", At, What);
    return V;
  };
  std::vector<bool> Stack;
  size_t At = 0;
  while (true) {
    if (At >= Expression.size()) return Fail(At, "the expression ends without END");
    uint8_t Op = Expression[At];
    // OpAt stays on the opcode while At moves over its operand, so errors point at the opcode.
    size_t OpAt = At++;
    auto ReadGuid = [&](Guid &G) {
      // At is at most the size here, because the loop checked it before the increment, so the
      // subtraction cannot wrap.
      if (Expression.size() - At < 16) return false;
      for (int I = 0; I < 16; ++I) G.Bytes[I] = Expression[At + I];
      At += 16;
      return true;
    };
    switch (Op) {
      case DEPEX_BEFORE:
      case DEPEX_AFTER: {
        Guid G;
        if (!ReadGuid(G)) return Fail(OpAt, fmt::format("{} needs a 16-byte GUID", OpName(Op)));
        // Offset 0 is the only place allowed, so BEFORE, AFTER and SOR exclude one another. None
        // of them pushes a value; the rest of the expression must still leave one for END.
        if (OpAt != 0) return Fail(OpAt, fmt::format("{} may only open an expression", OpName(Op)));
        (Op == DEPEX_BEFORE ? V.Before : V.After) = G;
        break;
      }
      case DEPEX_SOR:
        if (OpAt != 0) return Fail(OpAt, "SOR may only open an expression");
        V.Sor = true;
        break;
      case DEPEX_PUSH: {
        Guid G;
        if (!ReadGuid(G)) return Fail(OpAt, "PUSH needs a 16-byte GUID");
        bool Present = Installed(G);
        // Recorded whatever the final result: with OR or NOT the expression may hold although a
        // PPI is missing. A GUID pushed twice is listed twice.
        if (!Present) V.Missing.push_back(G);
        Stack.push_back(Present);
        break;
      }
      case DEPEX_AND:
      case DEPEX_OR: {
        if (Stack.size() < 2) return Fail(OpAt, fmt::format("{} needs two values", OpName(Op)));
        bool B = Stack.back();
        Stack.pop_back();
        bool A = Stack.back();
        Stack.back() = Op == DEPEX_AND ? (A && B) : (A || B);
        break;
      }
      case DEPEX_NOT:
        if (Stack.empty()) return Fail(OpAt, "NOT needs a value");
        Stack.back() = !Stack.back();
        break;
      case DEPEX_TRUE:
      case DEPEX_FALSE: Stack.push_back(Op == DEPEX_TRUE); break;
      case DEPEX_END:
        if (At != Expression.size()) {
          return Fail(At, fmt::format("{} byte(s) after END", Expression.size() - At));
        }
        if (Stack.size() != 1) {
          return Fail(OpAt,
                      fmt::format("END with {} values on the stack, expected 1", Stack.size()));
        }
        V.Result = Stack.back() ? DepexVerdict::Kind::Satisfied : DepexVerdict::Kind::Unsatisfied;
        return V;
      default: return Fail(OpAt, fmt::format("unknown opcode 0x{:02X}", Op));
    }
    // Checked after each opcode, so the stack never holds more than MAX_DEPTH + 1 values.
    if (Stack.size() > MAX_DEPTH) return Fail(OpAt, fmt::format("more than {} values", MAX_DEPTH));
  }
}

std::string DescribeVerdict(const DepexVerdict &V) {
  std::string Notes;
  if (V.Before) Notes += " (BEFORE " + GuidText(*V.Before) + " noted, not applied)";
  if (V.After) Notes += " (AFTER " + GuidText(*V.After) + " noted, not applied)";
  if (V.Sor) Notes += " (SOR noted, not applied)";
  switch (V.Result) {
    case DepexVerdict::Kind::Satisfied: return "satisfied" + Notes;
    case DepexVerdict::Kind::Malformed: return "malformed: " + V.Problem;
    case DepexVerdict::Kind::Unsatisfied: break;
  }
  // Reached when absence was required, as in PUSH A, NOT, END with A installed, or when the
  // expression is a plain FALSE.
  if (V.Missing.empty()) return "not satisfied" + Notes;
  std::string Out = "waits for PPI";
  for (size_t I = 0; I < V.Missing.size(); ++I) Out += (I ? ", " : " ") + GuidText(V.Missing[I]);
  return Out + Notes;
}

}  // namespace pulsetrail::emu
