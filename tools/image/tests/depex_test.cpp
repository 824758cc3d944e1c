// Dependency expressions: text compiled to byte code and printed back, byte
// code that cannot be evaluated named by offset, text that cannot be
// compiled named by column.
#include <gtest/gtest.h>

#include <variant>

#include "tools/common/error.h"
#include "tools/image/depex.h"
#include "tools/image/ffs.h"

namespace pulsetrail {
namespace {

using Bytes = std::vector<uint8_t>;

const char *const A_TEXT = "11111111-2222-3333-4444-555555555555";
const char *const B_TEXT = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
const char *const C_TEXT = "0C0C0C0C-0000-1111-2222-333333333333";
const Guid A = GuidFromText(A_TEXT), B = GuidFromText(B_TEXT), C = GuidFromText(C_TEXT);
const Guid MEMORY = GuidFromText("F894643D-C449-42D1-8EA8-85BDD8C65BDE");

// Byte code from opcodes and GUIDs (a GUID stands for its PUSH).
struct Code {
  Bytes B;
  Code(std::initializer_list<std::variant<uint8_t, Guid>> Parts, uint8_t GuidOp = DEPEX_PUSH) {
    for (const auto &P : Parts) {
      if (const Guid *G = std::get_if<Guid>(&P)) {
        B.push_back(GuidOp);
        B.insert(B.end(), G->Bytes.begin(), G->Bytes.end());
      } else {
        B.push_back(std::get<uint8_t>(P));
      }
    }
  }
};

std::string Sub(std::string S) {
  for (auto [Name, Text] : {std::pair{"A", A_TEXT}, {"B", B_TEXT}, {"C", C_TEXT}}) {
    for (size_t At = 0; (At = S.find(std::string("<") + Name + ">", At)) != std::string::npos;)
      S.replace(At, 3, Text);
  }
  return S;
}

TEST(Depex, TextCompilesToByteCodeAndPrintsBack) {
  struct Row {
    const char *Text;  // <A>, <B>, <C> stand for GUIDs
    Code Expected;
    const char *Printed;  // nullptr: as written
  } const Rows[] = {
      {"TRUE", {DEPEX_TRUE, DEPEX_END}, nullptr},
      {"FALSE", {DEPEX_FALSE, DEPEX_END}, nullptr},
      {"<A>", {A, DEPEX_END}, nullptr},
      {"NOT <A>", {A, DEPEX_NOT, DEPEX_END}, nullptr},
      {"NOT NOT <A>", {A, DEPEX_NOT, DEPEX_NOT, DEPEX_END}, nullptr},
      {"<A> AND <B>", {A, B, DEPEX_AND, DEPEX_END}, nullptr},
      {"<A> AND <B> AND <C>", {A, B, DEPEX_AND, C, DEPEX_AND, DEPEX_END}, nullptr},
      {"<A> AND (<B> AND <C>)", {A, B, C, DEPEX_AND, DEPEX_AND, DEPEX_END}, nullptr},
      // AND binds tighter than OR, NOT tighter than both.
      {"<A> OR <B> AND <C>", {A, B, C, DEPEX_AND, DEPEX_OR, DEPEX_END}, nullptr},
      {"(<A> OR <B>) AND <C>", {A, B, DEPEX_OR, C, DEPEX_AND, DEPEX_END}, nullptr},
      {"NOT <A> AND <B>", {A, DEPEX_NOT, B, DEPEX_AND, DEPEX_END}, nullptr},
      {"NOT (<A> AND <B>)", {A, B, DEPEX_AND, DEPEX_NOT, DEPEX_END}, nullptr},
      {"<A> OR NOT (<B> OR FALSE)",
       {A, B, DEPEX_FALSE, DEPEX_OR, DEPEX_NOT, DEPEX_OR, DEPEX_END},
       nullptr},
      // Known PPIs by name, in any case; spare parentheses and spaces go.
      {"EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI AND <A>",
       {MEMORY, A, DEPEX_AND, DEPEX_END},
       nullptr},
      {"efi_pei_permanent_memory_installed_ppi",
       {MEMORY, DEPEX_END},
       "EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI"},
      {"F894643D-C449-42D1-8EA8-85BDD8C65BDE",
       {MEMORY, DEPEX_END},
       "EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI"},
      {"  ((<A>)) and(true)", {A, DEPEX_TRUE, DEPEX_AND, DEPEX_END}, "<A> AND TRUE"},
      {"11111111-2222-3333-4444-555555555555 or not false",
       {A, DEPEX_FALSE, DEPEX_NOT, DEPEX_OR, DEPEX_END},
       "<A> OR NOT FALSE"},
  };
  for (const Row &R : Rows) {
    const std::string Text = Sub(R.Text);
    Bytes Got;
    try {
      Got = CompileDepex(Text);
    } catch (const Error &E) {
      ADD_FAILURE() << Text << ": " << E.what();
      continue;
    }
    EXPECT_EQ(Got, R.Expected.B) << Text;
    const DecodedDepex D = DecodeDepex(Got, DepexKind::Pei);
    ASSERT_TRUE(D.Ok()) << Text << ": " << DepexProblemText(*D.Problem);
    const std::string Printed = DepexText(D);
    EXPECT_EQ(Printed, Sub(R.Printed ? R.Printed : R.Text));
    EXPECT_EQ(CompileDepex(Printed), Got) << Printed;
  }
}

TEST(Depex, DxeOrderingOpcodesOpenADriversExpression) {
  struct Row {
    const char *Text;
    Code Expected;
  } const Rows[] = {
      {"BEFORE <A>", Code({A, DEPEX_END}, DEPEX_BEFORE)},
      {"AFTER <B>", Code({B, DEPEX_END}, DEPEX_AFTER)},
      {"SOR <A> AND <B>", {DEPEX_SOR, A, B, DEPEX_AND, DEPEX_END}},
  };
  for (const Row &R : Rows) {
    const std::string Text = Sub(R.Text);
    const Bytes Got = CompileDepex(Text, DepexKind::Dxe);
    EXPECT_EQ(Got, R.Expected.B) << Text;
    EXPECT_EQ(DepexText(DecodeDepex(Got, DepexKind::Dxe)), Text);
    // The same bytes are no PEIM's expression.
    const DecodedDepex Pei = DecodeDepex(Got, DepexKind::Pei);
    ASSERT_FALSE(Pei.Ok()) << Text;
    EXPECT_EQ(Pei.Problem->Offset, 0u);
    EXPECT_NE(Pei.Problem->What.find("belongs to a DXE driver's expression"), std::string::npos);
  }
}

TEST(Depex, ByteCodeThatCannotBeEvaluatedIsNamedByOffset) {
  struct Row {
    const char *Name;
    Bytes Code;
    uint32_t Offset;
    const char *What;
  } const Rows[] = {
      {"empty", {}, 0, "the expression ends without END"},
      {"no END", {DEPEX_TRUE}, 1, "the expression ends without END"},
      {"unknown opcode", {DEPEX_TRUE, 0x0A, DEPEX_END}, 1, "unknown opcode 0x0A"},
      {"cut GUID", {DEPEX_PUSH, 1, 2, 3}, 0, "PUSH needs a 16-byte GUID"},
      {"bytes after END", {DEPEX_TRUE, DEPEX_END, DEPEX_TRUE}, 2, "1 byte(s) after END"},
      {"AND of one", {DEPEX_TRUE, DEPEX_AND, DEPEX_END}, 1, "AND needs two values"},
      {"OR of none", {DEPEX_OR, DEPEX_END}, 0, "OR needs two values"},
      {"NOT of none", {DEPEX_NOT, DEPEX_END}, 0, "NOT needs a value"},
      {"two left", {DEPEX_TRUE, DEPEX_TRUE, DEPEX_END}, 2, "END with 2 values on the stack"},
      {"END alone", {DEPEX_END}, 0, "END with 0 values on the stack"},
      {"BEFORE in a PEIM's", Code({A, DEPEX_END}, DEPEX_BEFORE).B, 0,
       "BEFORE belongs to a DXE driver's expression, not a PEIM's"},
      {"AFTER in a PEIM's", Code({B, DEPEX_TRUE, DEPEX_END}, DEPEX_AFTER).B, 0,
       "AFTER belongs to a DXE driver's expression"},
      {"SOR in a PEIM's",
       {DEPEX_TRUE, DEPEX_SOR, DEPEX_END},
       1,
       "SOR belongs to a DXE driver's expression"},
  };
  for (const Row &R : Rows) {
    const DecodedDepex D = DecodeDepex(R.Code, DepexKind::Pei);
    ASSERT_FALSE(D.Ok()) << R.Name;
    EXPECT_EQ(D.Problem->Offset, R.Offset) << R.Name;
    EXPECT_NE(D.Problem->What.find(R.What), std::string::npos) << R.Name << ": " << D.Problem->What;
    EXPECT_THROW(DepexText(D), Error) << R.Name;
  }
  // A stack deeper than the bound, and more opcodes than it, stop the decoder.
  Bytes Deep(DEPEX_MAX_DEPTH + 1, DEPEX_TRUE);
  Deep.push_back(DEPEX_END);
  EXPECT_NE(DecodeDepex(Deep, DepexKind::Pei).Problem->What.find("more than 256 values"),
            std::string::npos);
  Bytes Long = {DEPEX_TRUE};
  Long.insert(Long.end(), DEPEX_MAX_OPCODES, DEPEX_NOT);
  Long.push_back(DEPEX_END);
  EXPECT_NE(DecodeDepex(Long, DepexKind::Pei).Problem->What.find("more than 4096 opcodes"),
            std::string::npos);
}

TEST(Depex, TextThatCannotBeCompiledIsNamedByColumn) {
  struct Row {
    const char *Text;
    const char *Says;
  } const Rows[] = {
      {"", "column 1: expected TRUE, FALSE, NOT, \"(\", a PPI GUID or name, found the end"},
      {"TRUE AND", "column 9: expected TRUE, FALSE, NOT"},
      {"(TRUE", "column 6: expected \")\", found the end"},
      {"TRUE)", "column 5: expected no \")\" without its \"(\""},
      {"TRUE FALSE", "column 6: expected AND, OR or the end, found \"FALSE\""},
      {"TRUE & FALSE", "column 6"},
      {"BEFORE <A>", "column 1: BEFORE belongs to DXE drivers' expressions"},
      {"TRUE AND SOR", "column 10: SOR belongs to DXE drivers' expressions"},
      {"MY_PPI",
       "column 1: \"MY_PPI\" is not a PPI the tools know by name; give its GUID, or one of "
       "EFI_PEI_MASTER_BOOT_MODE_PPI"},
      {"11111111-2222-3333-4444-55555555555", "is not a PPI the tools know by name"},
  };
  for (const Row &R : Rows) {
    const std::string Text = Sub(R.Text);
    try {
      CompileDepex(Text);
      ADD_FAILURE() << Text << " compiled";
    } catch (const Error &E) {
      EXPECT_NE(std::string(E.what()).find(R.Says), std::string::npos) << E.what();
    }
  }
  // Nesting is bounded, so a long text cannot exhaust the parser's stack.
  EXPECT_THROW(CompileDepex(std::string(100, '(') + "TRUE" + std::string(100, ')')), Error);
}

}  // namespace
}  // namespace pulsetrail
