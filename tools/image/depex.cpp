#include "tools/image/depex.h"

#include <algorithm>
#include <cctype>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/image/ffs.h"

namespace pulsetrail {

namespace {

// Parentheses and NOTs nest at most this deep in the text form.
constexpr unsigned MAX_TEXT_NESTING = 64;

std::string Upper(std::string S) {
  for (char &C : S) C = char(std::toupper(static_cast<unsigned char>(C)));
  return S;
}

bool TakesGuid(uint8_t Op) { return Op == DEPEX_PUSH || Op == DEPEX_BEFORE || Op == DEPEX_AFTER; }

std::string OperandText(const Guid &G) {
  const char *Name = KnownPpiName(G);
  return Name ? Name : GuidText(G);
}

}  // namespace

const char *DepexOpcodeName(uint8_t Op) {
  static const char *const Names[] = {"BEFORE", "AFTER", "PUSH",  "AND", "OR",
                                      "NOT",    "TRUE",  "FALSE", "END", "SOR"};
  return Op <= DEPEX_SOR ? Names[Op] : "?";
}

const std::vector<KnownPpi> &KnownPpis() {
  static const std::vector<KnownPpi> Ppis = {
      {"EFI_PEI_MASTER_BOOT_MODE_PPI", GuidFromText("7408D748-FC8C-4EE6-9288-C4BEC092A410")},
      {"EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI",
       GuidFromText("F894643D-C449-42D1-8EA8-85BDD8C65BDE")},
      {"EFI_PEI_BOOT_IN_RECOVERY_MODE_PPI", GuidFromText("17EE496A-D8E4-4B9A-94D1-CE8272300850")},
      {"EFI_PEI_END_OF_PEI_PHASE_PPI", GuidFromText("605EA650-C65C-42E1-BA80-91A52AB618C6")},
      {"EFI_PEI_RESET_PPI", GuidFromText("EF398D58-9DFD-4103-BF94-78C6F4FE712F")},
      {"EFI_PEI_STALL_PPI", GuidFromText("1F4C6F90-B06B-48D8-A201-BAE5F1CD7D56")},
      {"EFI_PEI_READ_ONLY_VARIABLE2_PPI", GuidFromText("2AB86EF5-ECB5-4134-B556-3854CA1FE1B4")},
  };
  return Ppis;
}

std::optional<Guid> KnownPpiByName(const std::string &Name) {
  const std::string U = Upper(Name);
  for (const KnownPpi &P : KnownPpis()) {
    if (U == P.Name) return P.Id;
  }
  return std::nullopt;
}

const char *KnownPpiName(const Guid &Id) {
  for (const KnownPpi &P : KnownPpis()) {
    if (P.Id == Id) return P.Name;
  }
  return nullptr;
}

DecodedDepex DecodeDepex(const uint8_t *Data, size_t Size, DepexKind Kind) {
  DecodedDepex D;
  auto Fail = [&](size_t At, std::string What) {
    D.Problem = DepexProblem{uint32_t(At), std::move(What)};
    return D;
  };
  size_t Depth = 0;
  size_t At = 0;
  bool Ordering = false;  // a DXE expression opened with BEFORE or AFTER
  while (true) {
    if (At >= Size) return Fail(At, "the expression ends without END");
    if (D.Ops.size() == DEPEX_MAX_OPCODES)
      return Fail(At, fmt::format("more than {} opcodes", DEPEX_MAX_OPCODES));
    DepexOp Op;
    Op.Opcode = Data[At];
    Op.Offset = uint32_t(At);
    const char *Name = DepexOpcodeName(Op.Opcode);
    if (Op.Opcode > DEPEX_SOR) return Fail(At, fmt::format("unknown opcode 0x{:02X}", Op.Opcode));
    ++At;
    if (TakesGuid(Op.Opcode)) {
      if (Size - At < 16) return Fail(Op.Offset, fmt::format("{} needs a 16-byte GUID", Name));
      std::copy(Data + At, Data + At + 16, Op.Operand.Bytes.begin());
      At += 16;
    }
    const bool Dxe = Kind == DepexKind::Dxe;
    switch (Op.Opcode) {
      case DEPEX_BEFORE:
      case DEPEX_AFTER:
      case DEPEX_SOR:
        if (!Dxe) {
          return Fail(Op.Offset,
                      fmt::format("{} belongs to a DXE driver's expression, not a PEIM's", Name));
        }
        if (Op.Offset != 0)
          return Fail(Op.Offset, fmt::format("{} may only open an expression", Name));
        Ordering = Op.Opcode != DEPEX_SOR;
        break;
      case DEPEX_PUSH:
      case DEPEX_TRUE:
      case DEPEX_FALSE:
        if (Ordering) return Fail(Op.Offset, fmt::format("{} after BEFORE or AFTER", Name));
        ++Depth;
        break;
      case DEPEX_AND:
      case DEPEX_OR:
        if (Depth < 2) return Fail(Op.Offset, fmt::format("{} needs two values", Name));
        --Depth;
        break;
      case DEPEX_NOT:
        if (Depth < 1) return Fail(Op.Offset, "NOT needs a value");
        break;
      case DEPEX_END:
        if (At != Size) return Fail(At, fmt::format("{} byte(s) after END", Size - At));
        if (Ordering) Depth = 1;  // BEFORE and AFTER stand for the whole expression
        if (Depth != 1) {
          return Fail(Op.Offset, fmt::format("END with {} values on the stack, expected 1", Depth));
        }
        D.Ops.push_back(Op);
        return D;
    }
    if (Depth > DEPEX_MAX_DEPTH)
      return Fail(Op.Offset, fmt::format("more than {} values", DEPEX_MAX_DEPTH));
    D.Ops.push_back(Op);
  }
}

std::string DepexProblemText(const DepexProblem &P) {
  return fmt::format("offset {}: {}", P.Offset, P.What);
}

std::string DepexOpcodesText(const DecodedDepex &D) {
  std::string Out;
  for (const DepexOp &Op : D.Ops) {
    if (!Out.empty()) Out += ' ';
    Out += DepexOpcodeName(Op.Opcode);
    if (TakesGuid(Op.Opcode)) Out += ' ' + GuidText(Op.Operand);
  }
  return Out;
}

std::string DepexText(const DecodedDepex &D) {
  if (!D.Ok()) throw Error("dependency expression: " + DepexProblemText(*D.Problem));
  // Each value on the stack as text, with the binding strength of its
  // outermost operator: OR 1, AND 2, NOT 3, an operand 4.
  struct Piece {
    std::string Text;
    int Strength;
  };
  std::vector<Piece> Stack;
  std::string Prefix;
  auto Wrap = [](Piece &P, bool Needed) {
    if (Needed) P.Text = "(" + P.Text + ")";
  };
  for (const DepexOp &Op : D.Ops) {
    switch (Op.Opcode) {
      case DEPEX_BEFORE:
      case DEPEX_AFTER:
        return std::string(DepexOpcodeName(Op.Opcode)) + " " + OperandText(Op.Operand);
      case DEPEX_SOR: Prefix = "SOR "; break;
      case DEPEX_PUSH: Stack.push_back({OperandText(Op.Operand), 4}); break;
      case DEPEX_TRUE: Stack.push_back({"TRUE", 4}); break;
      case DEPEX_FALSE: Stack.push_back({"FALSE", 4}); break;
      case DEPEX_NOT: {
        Piece &P = Stack.back();
        Wrap(P, P.Strength < 3);
        P.Text = "NOT " + P.Text;
        P.Strength = 3;
        break;
      }
      case DEPEX_AND:
      case DEPEX_OR: {
        const int Strength = Op.Opcode == DEPEX_AND ? 2 : 1;
        Piece Right = std::move(Stack.back());
        Stack.pop_back();
        Piece &Left = Stack.back();
        // Operators group to the left, so an equal one on the right needs
        // its parentheses to keep its place in the byte code.
        Wrap(Left, Left.Strength < Strength);
        Wrap(Right, Right.Strength <= Strength);
        Left.Text += Op.Opcode == DEPEX_AND ? " AND " : " OR ";
        Left.Text += Right.Text;
        Left.Strength = Strength;
        break;
      }
      case DEPEX_END: break;
    }
  }
  return Prefix + Stack.back().Text;
}

namespace {

// Recursive descent over the text form, writing the byte code as it goes.
class DepexCompiler {
 public:
  DepexCompiler(const std::string &Text, DepexKind Kind) : Text_(Text), Kind_(Kind) {}

  std::vector<uint8_t> Compile() {
    Next();
    if (Token_ == "SOR" && Kind_ == DepexKind::Dxe) {
      Out_.push_back(DEPEX_SOR);
      Next();
    } else if ((Token_ == "BEFORE" || Token_ == "AFTER") && Kind_ == DepexKind::Dxe) {
      Out_.push_back(Token_ == "BEFORE" ? DEPEX_BEFORE : DEPEX_AFTER);
      Next();
      if (!Guid_) Expected("a GUID after " + Ordering());
      Put(*Guid_);
      Next();
      return Finish();
    }
    Or(0);
    return Finish();
  }

 private:
  std::vector<uint8_t> Finish() {
    if (!Token_.empty()) {
      Expected(Token_ == ")" ? "no \")\" without its \"(\"" : "AND, OR or the end");
    }
    Out_.push_back(DEPEX_END);
    DecodedDepex Check = DecodeDepex(Out_, Kind_);
    if (!Check.Ok())
      throw Error(fmt::format("dependency expression \"{}\": {}", Text_, Check.Problem->What));
    return Out_;
  }
  std::string Ordering() const { return Out_.at(0) == DEPEX_BEFORE ? "BEFORE" : "AFTER"; }

  void Or(unsigned Nesting) {
    And(Nesting);
    while (Token_ == "OR") {
      Next();
      And(Nesting);
      Out_.push_back(DEPEX_OR);
    }
  }
  void And(unsigned Nesting) {
    Unary(Nesting);
    while (Token_ == "AND") {
      Next();
      Unary(Nesting);
      Out_.push_back(DEPEX_AND);
    }
  }
  void Unary(unsigned Nesting) {
    if (Nesting >= MAX_TEXT_NESTING) {
      throw Error(fmt::format(
          "dependency expression \"{}\": column {}: parentheses and NOTs nest more than {} deep",
          Text_, Column_, MAX_TEXT_NESTING));
    }
    if (Token_ == "NOT") {
      Next();
      Unary(Nesting + 1);
      Out_.push_back(DEPEX_NOT);
      return;
    }
    if (Token_ == "(") {
      Next();
      Or(Nesting + 1);
      if (Token_ != ")") Expected("\")\"");
      Next();
      return;
    }
    if (Token_ == "TRUE" || Token_ == "FALSE") {
      Out_.push_back(Token_ == "TRUE" ? DEPEX_TRUE : DEPEX_FALSE);
      Next();
      return;
    }
    if (Token_ == "BEFORE" || Token_ == "AFTER" || Token_ == "SOR") {
      throw Error(fmt::format(
          "dependency expression \"{}\": column {}: {} belongs to DXE drivers' expressions{}; a "
          "PEIM's uses AND, OR, NOT, TRUE, FALSE and PPIs",
          Text_, Column_, Token_, Kind_ == DepexKind::Dxe ? " and may only open one" : ""));
    }
    if (Guid_) {
      Out_.push_back(DEPEX_PUSH);
      Put(*Guid_);
      Next();
      return;
    }
    if (!Token_.empty() && Token_ != ")") {
      std::string Names;
      for (const KnownPpi &P : KnownPpis())
        Names += std::string(Names.empty() ? "" : ", ") + P.Name;
      throw Error(fmt::format(
          "dependency expression \"{}\": column {}: \"{}\" is not a PPI the tools know by name; "
          "give its GUID, or one of {}",
          Text_, Column_, Raw_, Names));
    }
    Expected("TRUE, FALSE, NOT, \"(\", a PPI GUID or name");
  }

  void Put(const Guid &G) { Out_.insert(Out_.end(), G.Bytes.begin(), G.Bytes.end()); }

  [[noreturn]] void Expected(const std::string &What) {
    throw Error(fmt::format("dependency expression \"{}\": column {}: expected {}, found {}", Text_,
                            Column_, What, Token_.empty() ? "the end" : "\"" + Raw_ + "\""));
  }

  // Reads the next token: a parenthesis, or a run of letters, digits, '_'
  // and '-' (a keyword, a name or a GUID). Token_ is "" at the end.
  void Next() {
    while (At_ < Text_.size() && std::isspace(static_cast<unsigned char>(Text_[At_]))) ++At_;
    Column_ = At_ + 1;
    Guid_.reset();
    if (At_ == Text_.size()) {
      Token_.clear();
      Raw_.clear();
      return;
    }
    const char C = Text_[At_];
    if (C == '(' || C == ')') {
      Token_ = Raw_ = std::string(1, C);
      ++At_;
      return;
    }
    size_t End = At_;
    auto Word = [](char Ch) {
      return std::isalnum(static_cast<unsigned char>(Ch)) || Ch == '_' || Ch == '-';
    };
    while (End < Text_.size() && Word(Text_[End])) ++End;
    if (End == At_) {
      Token_ = Raw_ = std::string(1, C);
      Expected("TRUE, FALSE, NOT, AND, OR, parentheses, PPI GUIDs and names");
    }
    Raw_ = Text_.substr(At_, End - At_);
    Token_ = Upper(Raw_);
    At_ = End;
    Guid_ = ParseGuid(Raw_);
    if (!Guid_) {
      if (std::optional<Guid> Known = KnownPpiByName(Raw_)) Guid_ = Known;
    }
  }

  const std::string &Text_;
  DepexKind Kind_;
  std::vector<uint8_t> Out_;
  size_t At_ = 0, Column_ = 1;
  std::string Token_, Raw_;
  std::optional<Guid> Guid_;
};

}  // namespace

std::vector<uint8_t> CompileDepex(const std::string &Text, DepexKind Kind) {
  return DepexCompiler(Text, Kind).Compile();
}

}  // namespace pulsetrail
