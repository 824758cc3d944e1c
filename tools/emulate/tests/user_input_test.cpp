// What the emulator takes from users and shows back to them: RTC times
// checked against the calendar, addresses named from the link map.
#include <gtest/gtest.h>

#include "tools/common/error.h"
#include "tools/emulate/rtc_time.h"
#include "tools/emulate/symbols.h"

namespace pulsetrail::emu {
namespace {

// A row sets either Iso or Reason and leaves the other null, and that null tells which outcome is
// a failure. The rejected rows sit just past a limit, such as February 29 in 2027, which is not a
// leap year, while the same day in 2028 is accepted.
TEST(ParseRtcTime, TakesBothFormsAndRefusesWhatNoCalendarHas) {
  const struct {
    const char *Text;
    const char *Iso;     // accepted, as the JSON writes it
    const char *Reason;  // refused with this
  } Cases[] = {
      {"2027-03-04 05:06", "2027-03-04T05:06:00", nullptr},
      {"2027-02-28T10:00", "2027-02-28T10:00:00", nullptr},
      {"2028-02-29 23:59:59", "2028-02-29T23:59:59", nullptr},
      {"2027-02-29 10:00", nullptr, "2027-02 has days 1-28, not 29"},
      {"2027-04-31 10:00", nullptr, "2027-04 has days 1-30, not 31"},
      {"2027-13-01 10:00", nullptr, "month 13 does not exist (1-12)"},
      {"2027-03-00 10:00", nullptr, "has days 1-31, not 0"},
      {"2027-03-04 25:00", nullptr, "hour 25 does not exist (00-23)"},
      {"2027-03-04 10:60", nullptr, "minute 60 does not exist (00-59)"},
      {"2027-03-04 10:00:61", nullptr, "second 61 does not exist"},
      {"1999-12-31 23:59", nullptr, "year 1999 is outside 2000-2099"},
      {"noon", nullptr, "expected \"YYYY-MM-DD HH:MM[:SS]\" or \"YYYY-MM-DDTHH:MM[:SS]\""},
      {"2027-3-4 5:06", nullptr, "expected \"YYYY-MM-DD"},
      {"2027-03-04 05:06 ", nullptr, "expected \"YYYY-MM-DD"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Text);
    try {
      RtcTime T = ParseRtcTime(Case.Text);
      // ASSERT leaves the whole test here, so a row that was wrongly accepted never reaches the
      // comparisons below with a null Iso.
      ASSERT_NE(Case.Iso, nullptr) << "accepted";
      EXPECT_EQ(RtcIso(T), Case.Iso);
      EXPECT_EQ(RtcIso(ParseRtcTime(RtcIso(T))), Case.Iso);  // the JSON's own form reads back
    } catch (const Error &E) {
      ASSERT_NE(Case.Reason, nullptr) << E.what();
      EXPECT_NE(std::string(E.what()).find(std::string("--rtc \"") + Case.Text + "\": "),
                std::string::npos)
          << E.what();
      // Reason is matched as a substring, so a row may give only the part of the message that
      // matters.
      EXPECT_NE(std::string(E.what()).find(Case.Reason), std::string::npos) << E.what();
    }
  }
}

TEST(ParseRtcList, OneTimePerBootInOrder) {
  std::vector<RtcTime> Times = ParseRtcList("2027-01-01 00:00,2027-01-02T03:04:05");
  ASSERT_EQ(Times.size(), 2u);
  EXPECT_EQ(RtcIso(Times[1]), "2027-01-02T03:04:05");
  // A trailing comma leaves an empty last entry, which must be refused and not silently dropped.
  EXPECT_THROW(ParseRtcList("2027-01-01 00:00,"), Error);
}

TEST(SymbolAt, NamesTheSymbolBelowWithTheOffset) {
  LoadedImage Image;
  Image.ImageBase = 0xFFF00000;
  Image.Sections = {{".text", 0x100, 0x200, false, true}};
  // Listed out of address order, so the lookup cannot rely on the list being sorted. For
  // 0xFFF0017A the RVA is 0x17A, the nearest symbol at or below it is 0x140, and the offset shown
  // is 0x3A. FormatCore loses its C++ decoration, while _ModuleEntryPoint keeps its underscore.
  Image.Symbols = {
      {"TrailDebugPrint", 0x140}, {"?FormatCore@@YAIPAU@Z", 0x180}, {"_ModuleEntryPoint", 0x100}};
  const struct {
    uint32_t Address;
    const char *Shown;
  } Cases[] = {
      {0xFFF00100, "0xFFF00100 _ModuleEntryPoint"},
      {0xFFF0017A, "0xFFF0017A TrailDebugPrint+0x3A"},
      {0xFFF00190, "0xFFF00190 FormatCore+0x10"},
      {0xFFF000F0, "0xFFF000F0"},  // the header, below every symbol
      {0xFFF00300, "0xFFF00300"},  // past the image
      {0x00001000, "0x00001000"},
  };
  for (const auto &Case : Cases) {
    EXPECT_EQ(AddressWithSymbol(Image, Case.Address), Case.Shown);
  }
  // Without symbols, even an address inside .text gives an empty name.
  Image.Symbols.clear();
  EXPECT_EQ(SymbolAt(Image, 0xFFF00140), "");
}

}  // namespace
}  // namespace pulsetrail::emu
