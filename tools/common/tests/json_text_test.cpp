// Text that is not UTF-8 on its way into JSON: recognised exactly, read
// as Latin-1, and carried in hex beside it.
#include "tools/common/json_text.h"

#include <gtest/gtest.h>

namespace pulsetrail {
namespace {

TEST(JsonText, RecognisesWellFormedUtf8Only) {
  const struct {
    const char *Text;
    bool Utf8;
  } Cases[] = {
      {"", true},
      {"plain ASCII", true},
      {"Caf\xC3\xA9", true},
      {"\xE2\x82\xAC", true},       // U+20AC
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF, the last
      {"Caf\xE9", false},           // Latin-1
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x9F\xBF", false},      // overlong below U+0800
      {"\xED\xA0\x80", false},      // a surrogate, as WTF-8 writes it
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // cut short
      {"\x80", false},              // a continuation byte alone
      {"\xFF", false},
  };
  for (const auto &C : Cases) EXPECT_EQ(IsUtf8(C.Text), C.Utf8) << HexText(C.Text);
}

TEST(JsonText, KeepsUtf8AndReadsOtherBytesAsLatin1) {
  EXPECT_EQ(Utf8OrLatin1("Caf\xE9 \xC3\xA9"), "Caf\xC3\xA9 \xC3\xA9");
  EXPECT_EQ(Utf8OrLatin1("\xED\xA0\x80"), "\xC3\xAD\xC2\xA0\xC2\x80");
  EXPECT_EQ(Utf8OrLatin1("\xE2\x82"), "\xC3\xA2\xC2\x82");
  EXPECT_EQ(HexText(std::string("\x00\xAB z", 4)), "00AB207A");
}

TEST(JsonText, BadTextDumpsWithItsBytesBeside) {
  nlohmann::ordered_json J = {{"name", "Caf\xE9"},          {"good", "fine"},
                              {"messages", {"ok", "\xFF"}}, {"nested", {{"path", "/tmp/\xE9.bin"}}},
                              {"deep", {{"\xFE", 1}}},      {"key\xE9", 2}};
  MakeJsonSafe(J);
  EXPECT_EQ(J["name"], "Caf\xC3\xA9");
  EXPECT_EQ(J["name_hex"], "436166E9");
  EXPECT_FALSE(J.contains("good_hex"));
  EXPECT_EQ(J["messages"], nlohmann::ordered_json({"ok", "\xC3\xBF"}));
  EXPECT_EQ(J["messages_hex"], nlohmann::ordered_json({nullptr, "FF"}));
  EXPECT_EQ(J["nested"]["path_hex"], HexText("/tmp/\xE9.bin"));
  EXPECT_EQ(J["deep"]["\xC3\xBE"], 1);
  EXPECT_EQ(J["key\xC3\xA9"], 2);
  EXPECT_NO_THROW((void)J.dump());
  // The plain json type as well, through the dump the commands print.
  nlohmann::json Plain = {{"name", "\xE9"}};
  EXPECT_EQ(nlohmann::json::parse(JsonText(Plain))["name_hex"], "E9");
}

}  // namespace
}  // namespace pulsetrail
