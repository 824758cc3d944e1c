// Fingerprints of GUID texts, the names file, and ambiguous fingerprints.
#include <gtest/gtest.h>

#include <string>

#include "tools/common/error.h"
#include "tools/trail/decode.h"
#include "tools/trail/names.h"
#include "tools/trail/tests/trail_bank.h"

namespace pulsetrail {
namespace {

// The sixteen bytes add up to 0x69C, and the low byte 0x9C follows the first four bytes in the
// fingerprint: 12 34 56 78 9C.
constexpr const char *EXAMPLE_GUID = "12345678-9ABC-DEF0-1122-334455667788";
// Same first four bytes and the same byte sum as EXAMPLE_GUID (77 88 became
// 76 89), so the channel records both alike.
constexpr const char *TWIN_GUID = "12345678-9ABC-DEF0-1122-334455667689";

// The fifth byte is the byte sum modulo 256: sixteen times 0xFF is 0xFF0, which leaves 0xF0.
// Letter case makes no difference, and the twin gives the same five bytes since 77 + 88 and 76 +
// 89 are both 0xFF.
TEST(GuidTextFingerprint, MatchesWhatTheChannelRecords) {
  const struct {
    const char *Guid;
    TrailFingerprint Expected;
  } Cases[] = {
      {EXAMPLE_GUID, {0x12, 0x34, 0x56, 0x78, 0x9C}},
      {"12345678-9abc-def0-1122-334455667788", {0x12, 0x34, 0x56, 0x78, 0x9C}},
      {TWIN_GUID, {0x12, 0x34, 0x56, 0x78, 0x9C}},
      {"00000000-0000-0000-0000-000000000000", {0, 0, 0, 0, 0}},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF, 0xF0}},
  };
  for (const auto &Case : Cases) {
    EXPECT_EQ(GuidTextFingerprint(Case.Guid), Case.Expected) << Case.Guid;
  }
}

TEST(IsGuidText, AcceptsOnlyTheCanonicalForm) {
  EXPECT_TRUE(IsGuidText(EXAMPLE_GUID));
  EXPECT_TRUE(IsGuidText("abcdef01-2345-6789-abcd-ef0123456789"));
  // The last group is one digit short, then one too long. The three texts after those have the
  // right 36 characters but a misplaced dash, a letter that is no hex digit and a brace, so
  // checking the length alone would let them through.
  for (const char *Bad :
       {"", "12345678-9ABC-DEF0-1122-33445566778", "12345678-9ABC-DEF0-1122-3344556677889",
        "123456789ABC-DEF0-1122-334455667788-", "12345678-9ABC-DEF0-1122-33445566778G",
        "{2345678-9ABC-DEF0-1122-334455667788"}) {
    EXPECT_FALSE(IsGuidText(Bad)) << Bad;
  }
}

// The text mixes a comment, a blank line, a CRLF ending, leading blanks, a tab as separator, a
// name with inner spaces and a last line without a newline.
TEST(LoadNamesText, ReadsGuidNameLines) {
  NameTable Names;
  LoadNamesText(Names,
                "# modules of the board\n"
                "\n"
                "12345678-9abc-def0-1122-334455667788 PulseTrailPei\r\n"
                "  A1B2C3D4-0000-0000-0000-000000000000\tPlatform Init Pei  \n"
                "12345678-9ABC-DEF0-1122-334455667788 PulseTrailPei",
                "names.txt");
  const auto &Example = LookupNames(Names, {0x12, 0x34, 0x56, 0x78, 0x9C});
  ASSERT_EQ(Example.size(), 1u);  // the repeated line is kept once
  // The file has this GUID in lower case first; it is kept in upper case, which is also how the
  // repeated line is recognised.
  EXPECT_EQ(Example[0].Guid, EXAMPLE_GUID);
  // The carriage return of the CRLF line must not end up in the name.
  EXPECT_EQ(Example[0].Name, "PulseTrailPei");
  EXPECT_EQ(Example[0].Origin, "names.txt");
  EXPECT_FALSE(IsAmbiguous(Example));
  const auto &Other =
      LookupNames(Names, GuidTextFingerprint("A1B2C3D4-0000-0000-0000-000000000000"));
  ASSERT_EQ(Other.size(), 1u);
  EXPECT_EQ(Other[0].Name, "Platform Init Pei");
  // An unknown fingerprint gives an empty list, not an error.
  EXPECT_TRUE(LookupNames(Names, {1, 2, 3, 4, 5}).empty());
}

// A bad GUID is reported at its own start: "# ok" and its newline take 5 bytes, hence 0x5. A
// missing name is reported where it should have begun: right after the 36 characters at 0x24, or
// past the trailing blanks at 1 + 2 + 36 + 3 = 42, 0x2A.
TEST(LoadNamesText, BadLineNamesFileOffsetLineAndWhatWasExpected) {
  const struct {
    const char *Text;
    const char *Where;
    const char *Expected;
  } Cases[] = {
      {"not-a-guid Foo\n", "offset 0x0: line 1:", "expected a GUID"},
      {"# ok\n12345678-9ABC-DEF0-1122-33445566778 Foo\n", "offset 0x5: line 2:", "expected a GUID"},
      {"12345678-9ABC-DEF0-1122-334455667788Foo\n", "offset 0x0: line 1:", "expected a GUID"},
      {"12345678-9ABC-DEF0-1122-334455667788\n", "offset 0x24: line 1:", "expected a module name"},
      {"\n  12345678-9ABC-DEF0-1122-334455667788   \n",
       "offset 0x2A: line 2:", "expected a module name"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Text);
    NameTable Names;
    try {
      LoadNamesText(Names, Case.Text, "names.txt");
      ADD_FAILURE() << "accepted";
    } catch (const Error &E) {
      std::string Message = E.what();
      // rfind from position 0 tests for a prefix, so the message must open with the file name and
      // the place.
      EXPECT_EQ(Message.rfind(std::string("names.txt: ") + Case.Where, 0), 0u) << Message;
      EXPECT_NE(Message.find(Case.Expected), std::string::npos) << Message;
    }
  }
}

// Slot 0 of the trail holds 12 34 56 78 9C, which fits both GUIDs. Both have to be listed, in the
// order they were added, since the fingerprint cannot tell them apart.
TEST(TrailNames, SharedFingerprintIsShownAsAmbiguous) {
  NameTable Names;
  AddModuleName(Names, EXAMPLE_GUID, "PulseTrailPei", "a.txt");
  AddModuleName(Names, TWIN_GUID, "OtherPei", "b.txt");
  TrailReport Report = DecodeTrail(testing::HealthyTrail(1).Bytes());

  std::string Text = FormatTrailText(Report, &Names);
  EXPECT_NE(Text.find("ambiguous: 2 modules share this fingerprint\n"
                      "          PulseTrailPei  12345678-9ABC-DEF0-1122-334455667788\n"
                      "          OtherPei  12345678-9ABC-DEF0-1122-334455667689\n"),
            std::string::npos)
      << Text;
  // Slot 1 holds a fingerprint nobody named.
  EXPECT_NE(Text.find("no known module has this fingerprint"), std::string::npos) << Text;

  nlohmann::json Json = TrailJson(Report, &Names);
  EXPECT_TRUE(Json["current"]["ambiguous"].get<bool>());
  ASSERT_EQ(Json["current"]["names"].size(), 2u);
  EXPECT_EQ(Json["current"]["names"][1]["guid"], TWIN_GUID);
  EXPECT_EQ(Json["current"]["names"][1]["origin"], "b.txt");
  EXPECT_FALSE(Json["archived"][0]["ambiguous"].get<bool>());
  // With a table given, an unknown module has an empty list of names; without a table the key is
  // absent, as the next test checks.
  EXPECT_TRUE(Json["archived"][0]["names"].empty());
}

TEST(TrailNames, WithoutATableNoNamesAreShown) {
  TrailReport Report = DecodeTrail(testing::HealthyTrail(1).Bytes());
  // "module has" is part of the line for an unknown fingerprint, which must not appear when there
  // was no table to search.
  EXPECT_EQ(FormatTrailText(Report, nullptr).find("module has"), std::string::npos);
  EXPECT_FALSE(TrailJson(Report, nullptr)["current"].contains("names"));
}

}  // namespace
}  // namespace pulsetrail
