#include "tools/emulate/depex.h"

#include "tools/image/depex.h"
#include "tools/image/ffs.h"

namespace pulsetrail::emu {

DepexVerdict EvaluateDepex(const std::vector<uint8_t> &Expression,
                           const std::function<bool(const Guid &)> &Installed) {
  DepexVerdict V;
  const DecodedDepex D = DecodeDepex(Expression, DepexKind::Pei);
  if (!D.Ok()) {
    V.Result = DepexVerdict::Kind::Malformed;
    V.Problem = DepexProblemText(*D.Problem);
    return V;
  }
  // The decoder has checked every operator's operands and the final count.
  std::vector<bool> Stack;
  for (const DepexOp &Op : D.Ops) {
    switch (Op.Opcode) {
      case DEPEX_PUSH: {
        bool Present = Installed(Op.Operand);
        if (!Present) V.Missing.push_back(Op.Operand);
        Stack.push_back(Present);
        break;
      }
      case DEPEX_AND:
      case DEPEX_OR: {
        bool B = Stack.back();
        Stack.pop_back();
        bool A = Stack.back();
        Stack.back() = Op.Opcode == DEPEX_AND ? (A && B) : (A || B);
        break;
      }
      case DEPEX_NOT: Stack.back() = !Stack.back(); break;
      case DEPEX_TRUE:
      case DEPEX_FALSE: Stack.push_back(Op.Opcode == DEPEX_TRUE); break;
      default: break;  // END
    }
  }
  V.Result = Stack.back() ? DepexVerdict::Kind::Satisfied : DepexVerdict::Kind::Unsatisfied;
  return V;
}

std::string DescribeVerdict(const DepexVerdict &V) {
  switch (V.Result) {
    case DepexVerdict::Kind::Satisfied: return "satisfied";
    case DepexVerdict::Kind::Malformed: return "malformed: " + V.Problem;
    case DepexVerdict::Kind::Unsatisfied: break;
  }
  if (V.Missing.empty()) return "not satisfied";
  std::string Out = "waits for PPI";
  for (size_t I = 0; I < V.Missing.size(); ++I) Out += (I ? ", " : " ") + GuidText(V.Missing[I]);
  return Out;
}

}  // namespace pulsetrail::emu
