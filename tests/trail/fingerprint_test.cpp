// Entry markers, hex digits and GUID fingerprints: pure text, no hardware.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "trail/fingerprint.h"

namespace {

using Bytes = std::array<UINT8, TRAIL_FINGERPRINT_BYTES>;

Bytes Fingerprint(const std::string &Text, UINT32 Length, BOOLEAN *Found = nullptr) {
  EntryFingerprint F;
  std::memset(&F, 0xEE, sizeof F);  // nothing may survive from before the call
  BOOLEAN R = ParseGuidFingerprint(Text.c_str(), Length, &F);
  if (Found) *Found = R;
  Bytes Out;
  std::memcpy(Out.data(), F.Bytes, sizeof F.Bytes);
  return Out;
}

Bytes Fingerprint(const std::string &Text, BOOLEAN *Found = nullptr) {
  return Fingerprint(Text, (UINT32)Text.size(), Found);
}

TEST(HexDigitValue, DigitsOfEitherCaseAndNothingElse) {
  struct Case {
    char C;
    int Want;  // -1: not a digit, the value is left alone
  } Cases[] = {{'0', 0},  {'9', 9},  {'A', 10},  {'F', 15},        {'a', 10},       {'f', 15},
               {'c', 12}, {'G', -1}, {'g', -1},  {'/', -1},        {':', -1},       {'@', -1},
               {'`', -1}, {'-', -1}, {'\0', -1}, {(char)0xC1, -1}, {(char)0xE1, -1}};
  for (const Case &K : Cases) {
    UINT8 Value = 0x5A;
    BOOLEAN IsDigit = HexDigitValue(K.C, &Value);
    SCOPED_TRACE(testing::Message() << "character 0x" << std::hex << (int)(unsigned char)K.C);
    EXPECT_EQ(IsDigit, K.Want >= 0);
    EXPECT_EQ(Value, K.Want >= 0 ? K.Want : 0x5A);
  }
}

TEST(EntryMarkers, CaseFoldsLettersOnly) {
  struct Case {
    const char *Text;
    bool Entry;
    bool Core;
  } Cases[] = {
      {"X.ENTRY([guid])", true, false},
      {".entry(", true, false},
      {"Foo.EnTrY(", true, false},
      {"PEICORE.ENTRY(", true, true},
      {"PeiCore.Entry(", true, true},
      {"xxPPEICORE.ENTRY(", true, true},
      {"PEICORE .ENTRY(", true, false},
      {"PEICORE..ENTRY(", true, false},
      {"..ENTRY(", true, false},
      {"ENTRY(", false, false},
      {".ENTRY", false, false},
      {".ENTRY[", false, false},
      {".ENTR(", false, false},
      {". ENTRY(", false, false},
      // '.' and '(' are not letters: their 0x20-apart neighbours do not match.
      {"\x0e"
       "ENTRY(",
       false, false},
      {".ENTRY\x08", false, false},
      {"PD Reset\r\n", false, false},
      {"", false, false},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Text);
    UINT32 Length = (UINT32)std::strlen(K.Text);
    EXPECT_EQ(FindEntryMarker(K.Text, Length), K.Entry);
    EXPECT_EQ(FindCoreEntryMarker(K.Text, Length), K.Core);
  }
}

TEST(EntryMarkers, OnlyTheFirstLengthCharactersCount) {
  const char *Text = "PEICORE.ENTRY(";
  EXPECT_FALSE(FindEntryMarker(Text, 0));
  EXPECT_FALSE(FindCoreEntryMarker(Text, 13));
  EXPECT_TRUE(FindCoreEntryMarker(Text, 14));
  EXPECT_FALSE(FindEntryMarker(Text, 13));
  EXPECT_TRUE(FindEntryMarker(Text, 14));
  EXPECT_FALSE(FindEntryMarker(nullptr, 14));
}

TEST(ParseGuidFingerprint, TakesTheFirstBracketedGuidText) {
  const std::string Guid = "12345678-9ABC-DEF0-1122-334455667788";
  const Bytes Known = {0x12, 0x34, 0x56, 0x78, 0x9C};
  const std::string Pad35(35, 'x'), Pad37(37, 'x');
  struct Case {
    std::string Text;
    Bytes Want;
  } Cases[] = {
      {"X.ENTRY([" + Guid + "])", Known},
      {"x.entry([12345678-9abc-def0-1122-334455667788])", Known},
      {"[" + Guid + "]", Known},
      {"[[" + Guid + "]", Known},                 // the second '[' is the one
      {"[" + Pad35 + "] [" + Guid + "]", Known},  // 35 characters: passed over
      {"[" + Pad37 + "] [" + Guid + "]", Known},  // 37 characters: passed over
      {"[" + Guid + "] [00000000-0000-0000-0000-000000000001]", Known},
      // Whatever stands between the brackets is read as pairs; a non-hex
      // character is the digit 0.
      {"[" + std::string(36, 'z') + "]", {0, 0, 0, 0, 0}},
      {"[1G345678-9ABC-DEF0-1122-334455667788]", {0x10, 0x34, 0x56, 0x78, 0x9A}},
      {"[12345678" + std::string(28, '-') + "]", {0x12, 0x34, 0x56, 0x78, 0x14}},
      // Dashes after every pair: twelve bytes, then ']' and the text's end.
      {"[12-34-56-78-9A-BC-DE-F0-11-22-33-44-]", {0x12, 0x34, 0x56, 0x78, 0xE2}},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Text);
    BOOLEAN Found = FALSE;
    EXPECT_EQ(Fingerprint(K.Text, &Found), K.Want);
    EXPECT_TRUE(Found);
  }
}

TEST(ParseGuidFingerprint, WithoutABracketedGuidTheFingerprintIsZero) {
  const std::string Guid = "12345678-9ABC-DEF0-1122-334455667788";
  const std::string Cases[] = {
      "PEIM.ENTRY()",    "",
      "[" + Guid,        "[" + Guid + ")",
      "(" + Guid + "]",  "[" + Guid.substr(1) + "]",
      "[" + Guid + "x]",
  };
  for (const std::string &Text : Cases) {
    SCOPED_TRACE(Text);
    BOOLEAN Found = TRUE;
    EXPECT_EQ(Fingerprint(Text, &Found), (Bytes{0, 0, 0, 0, 0}));
    EXPECT_FALSE(Found);
  }
}

TEST(ParseGuidFingerprint, ABracketClosingAtOrPastLengthIsNotSeen) {
  const std::string Text = "[12345678-9ABC-DEF0-1122-334455667788]";
  BOOLEAN Found = TRUE;
  EXPECT_EQ(Fingerprint(Text, 37, &Found), (Bytes{0, 0, 0, 0, 0}));
  EXPECT_FALSE(Found);
  EXPECT_EQ(Fingerprint(Text, 38, &Found), (Bytes{0x12, 0x34, 0x56, 0x78, 0x9C}));
  EXPECT_TRUE(Found);
}

// Dashes after every pair walk the reader past the closing bracket. Whatever
// lies beyond the text's length (here hex digits that would change the sum)
// must not be read.
TEST(ParseGuidFingerprint, NeverReadsAtOrBeyondLength) {
  const std::string Message = "[12-34-56-78-9A-BC-DE-F0-11-22-33-44-]";
  const std::string Beyond = "77777777777777";
  const std::string Buffer = Message + Beyond;
  const Bytes Want = {0x12, 0x34, 0x56, 0x78, 0xE2};
  EXPECT_EQ(Fingerprint(Buffer, (UINT32)Message.size()), Want);

  // Read to its full length, the same characters do count: the bound is
  // what keeps them out above.
  EXPECT_NE(Fingerprint(Buffer, (UINT32)Buffer.size()), Want);
}

}  // namespace
