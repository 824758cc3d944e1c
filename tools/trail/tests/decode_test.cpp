// Decoding of trail registers: healthy trails, every packed time, damaged
// contents and dump sizes.
#include <gtest/gtest.h>

#include <chrono>

#include <functional>
#include <string>

#include "tools/common/error.h"
#include "tools/trail/decode.h"
#include "tools/trail/tests/trail_bank.h"

namespace pulsetrail {
namespace {

using testing::Bank256;
using testing::HealthyTrail;

TEST(DecodeTrail, WorkedExampleInSlot0) {
  TrailReport R = DecodeTrail(HealthyTrail(0).Bytes());
  EXPECT_TRUE(R.Initialised);
  const TrailRecord &C = R.Current;
  EXPECT_EQ(C.Slot, 0);
  EXPECT_EQ(C.Fingerprint, (std::array<uint8_t, 5>{0x12, 0x34, 0x56, 0x78, 0x9C}));
  // 0x0C is month 12. 0xCB is 25 * 8 + 3 and 0xA5 is 2 * 64 + 37, which gives day 25, hour 3 * 4 +
  // 2 = 14 and minute 37.
  EXPECT_EQ(C.TimeRegisters, (std::array<uint8_t, 3>{0x0C, 0xCB, 0xA5}));
  EXPECT_EQ((std::array<unsigned, 4>{C.Month, C.Day, C.Hour, C.Minute}),
            (std::array<unsigned, 4>{12, 25, 14, 37}));
  EXPECT_EQ(C.Flags, 0u);
  EXPECT_TRUE(R.Archived.empty());
}

// Covers each valid count, including 0, where the list must be empty and no record is compared.
TEST(DecodeTrail, ArchivedBootsFollowTheCountOldestFirst) {
  for (uint8_t Count = 0; Count <= 3; ++Count) {
    SCOPED_TRACE(Count);
    TrailReport R = DecodeTrail(HealthyTrail(Count).Bytes());
    EXPECT_FALSE(R.CountInvalid);
    // Has to be an ASSERT, since the loop below indexes the list up to Count.
    ASSERT_EQ(R.Archived.size(), Count);
    const testing::SlotContents *Expected[] = {&testing::EXAMPLE_SLOT1, &testing::EXAMPLE_SLOT2,
                                               &testing::EXAMPLE_SLOT3};
    for (int I = 0; I < Count; ++I) {
      // Slot 0 is the current boot, so the first archived record comes from slot 1.
      EXPECT_EQ(R.Archived[I].Slot, I + 1);
      EXPECT_EQ(R.Archived[I].Fingerprint, Expected[I]->Fingerprint);
      EXPECT_EQ(R.Archived[I].Extra, Expected[I]->Extra);
      EXPECT_EQ(R.Archived[I].Minute, Expected[I]->Minute);
      EXPECT_EQ(R.Archived[I].Flags, 0u);
    }
  }
}

// Every time the channel can store for a valid date comes back unchanged.
TEST(DecodeSlot, EveryValidDayHourMinuteRoundTrips) {
  // Goes through all 31 * 24 * 60 = 44640 combinations, so each bit of the split hour is exercised
  // against every day and minute.
  for (unsigned Day = 1; Day <= 31; ++Day) {
    for (unsigned Hour = 0; Hour < 24; ++Hour) {
      for (unsigned Minute = 0; Minute < 60; ++Minute) {
        // Position 6 is the month. January has 31 days, so no day in the loop may be flagged; the
        // fingerprint and extra bytes play no part and stay 0.
        std::array<uint8_t, 9> P = {
            0, 0, 0, 0, 0, 0, 1, PackTrailDayHour(Day, Hour), PackTrailHourMinute(Hour, Minute)};
        TrailRecord R = DecodeSlot(0, P);
        // ASSERT stops at the first mismatch; a packing error would otherwise report thousands.
        ASSERT_EQ(R.Day, Day);
        ASSERT_EQ(R.Hour, Hour);
        ASSERT_EQ(R.Minute, Minute);
        ASSERT_EQ(R.Flags, 0u) << Day << " " << Hour << ":" << Minute;
      }
    }
  }
}

// Month by month against the calendar (of a leap year: the trail keeps no
// year): the last day of each is a date, the day after it is not.
TEST(DecodeSlot, EachMonthEndsOnTheCalendarsLastDay) {
  for (unsigned Month = 1; Month <= 12; ++Month) {
    const unsigned Last = unsigned(std::chrono::year_month_day_last{
        std::chrono::year{2024} / std::chrono::month{Month} / std::chrono::last}
                                       .day());
    for (unsigned Day : {Last, Last + 1}) {
      if (Day > 31) continue;  // past what the registers hold
      std::array<uint8_t, 9> P = {
          0, 0, 0, 0, 0, 0, uint8_t(Month), PackTrailDayHour(Day, 12), PackTrailHourMinute(12, 0)};
      const TrailRecord R = DecodeSlot(0, P);
      EXPECT_EQ((R.Flags & TRAIL_RECORD_BAD_DAY) != 0, Day > Last) << Month << "/" << Day;
    }
  }
}

// One change to a healthy trail with two archived boots, and what the decoder must report for it.
// Archived is therefore 2 unless the change touches the count.
struct DamageCase {
  const char *Name;
  std::function<void(Bank256 &)> Damage;
  bool Initialised;
  bool CountInvalid;
  size_t Archived;
  // Compared for equality, so a flag too many fails just like a missing one.
  uint32_t CurrentFlags;
  uint32_t ArchivedFlags;  // expected on every archived record
  unsigned CurrentMonth, CurrentDay, CurrentHour, CurrentMinute;
};

// Short forms that keep the rows of the case table readable.
constexpr uint32_t U = TRAIL_RECORD_UNINITIALISED;
constexpr uint32_t C = TRAIL_RECORD_COUNT_INVALID;
constexpr uint32_t MO = TRAIL_RECORD_BAD_MONTH;
constexpr uint32_t DA = TRAIL_RECORD_BAD_DAY;
constexpr uint32_t HO = TRAIL_RECORD_BAD_HOUR;
constexpr uint32_t MI = TRAIL_RECORD_BAD_MINUTE;

// Checks that damage never makes the decoder throw or correct a value: the fields come back as
// stored, and only the flags tell that they are wrong.
TEST(DecodeTrail, DamagedContentsAreShownRawAndFlagged) {
  // In cleared CMOS month 0 and day 0 are bad, but 00:00 is a valid time. With every byte 0xFF the
  // day is 31 and not flagged, because month 255 has no known length; month 13 spares day 25 for
  // the same reason. Day 0 is flagged even then: in the last row 6 unpacks to day 0 with upper
  // hour bits 6, and 61 to lower hour bits 0 and minute 61, so the hour is 6 * 4 = 24.
  const DamageCase Cases[] = {
      {"cleared CMOS", [](Bank256 &B) { B = Bank256{}; }, false, false, 0, U | MO | DA, 0, 0, 0, 0,
       0},
      {"flag 0 over an old trail", [](Bank256 &B) { B.Set(TRAIL_INIT_FLAG, 0); }, false, false, 2,
       U, U, 12, 25, 14, 37},
      {"flag of another writer", [](Bank256 &B) { B.Set(TRAIL_INIT_FLAG, 0x5A); }, true, false, 2,
       0, 0, 12, 25, 14, 37},
      {"count 4", [](Bank256 &B) { B.Set(TRAIL_COUNT, 4); }, true, true, 3, 0, C, 12, 25, 14, 37},
      {"count 7", [](Bank256 &B) { B.Set(TRAIL_COUNT, 7); }, true, true, 3, 0, C, 12, 25, 14, 37},
      {"erased to 0xFF", [](Bank256 &B) { B.Registers.fill(0xFF); }, true, true, 3, MO | HO | MI,
       C | MO | HO | MI, 255, 31, 31, 63},
      {"month 0", [](Bank256 &B) { B.RawTime(0, 0, 0xCB, 0xA5); }, true, false, 2, MO, 0, 0, 25, 14,
       37},
      {"month 13", [](Bank256 &B) { B.RawTime(0, 13, 0xCB, 0xA5); }, true, false, 2, MO, 0, 13, 25,
       14, 37},
      {"day 0", [](Bank256 &B) { B.RawTime(0, 12, 0x03, 0xA5); }, true, false, 2, DA, 0, 12, 0, 14,
       37},
      {"30 February", [](Bank256 &B) { B.RawTime(0, 2, 30 << 3, 0); }, true, false, 2, DA, 0, 2, 30,
       0, 0},
      {"31 April", [](Bank256 &B) { B.RawTime(0, 4, 31 << 3, 0); }, true, false, 2, DA, 0, 4, 31, 0,
       0},
      {"29 February", [](Bank256 &B) { B.RawTime(0, 2, 29 << 3, 0); }, true, false, 2, 0, 0, 2, 29,
       0, 0},
      {"hour 24", [](Bank256 &B) { B.RawTime(0, 12, (25 << 3) | 6, 0x00); }, true, false, 2, HO, 0,
       12, 25, 24, 0},
      {"hour 31", [](Bank256 &B) { B.RawTime(0, 12, (25 << 3) | 7, 0xC0); }, true, false, 2, HO, 0,
       12, 25, 31, 0},
      {"minute 60", [](Bank256 &B) { B.RawTime(0, 12, 25 << 3, 60); }, true, false, 2, MI, 0, 12,
       25, 0, 60},
      {"all four fields bad", [](Bank256 &B) { B.RawTime(0, 13, 6, 61); }, true, false, 2,
       MO | DA | HO | MI, 0, 13, 0, 24, 61},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Built anew for each case, so that no damage carries over into the next.
    Bank256 B = HealthyTrail(2);
    Case.Damage(B);
    TrailReport R = DecodeTrail(B.Bytes());
    EXPECT_EQ(R.Initialised, Case.Initialised);
    EXPECT_EQ(R.CountInvalid, Case.CountInvalid);
    // The count is reported as stored, for example 7, even though only three slots are shown.
    EXPECT_EQ(R.Count, B.Registers[TRAIL_COUNT]);
    // The flag loop below would pass without checking anything if the list were wrongly empty, so
    // the size is settled first.
    ASSERT_EQ(R.Archived.size(), Case.Archived);
    EXPECT_EQ(R.Current.Flags, Case.CurrentFlags);
    // Damage to the time of slot 0 must leave the archived records unflagged, while a bad count or
    // a cleared init flag marks each of them.
    for (const auto &A : R.Archived) {
      EXPECT_EQ(A.Flags, Case.ArchivedFlags) << "slot " << A.Slot;
    }
    EXPECT_EQ(R.Current.Month, Case.CurrentMonth);
    EXPECT_EQ(R.Current.Day, Case.CurrentDay);
    EXPECT_EQ(R.Current.Hour, Case.CurrentHour);
    EXPECT_EQ(R.Current.Minute, Case.CurrentMinute);
  }
}

// Both layouts must decode to the same records. The sources differ by design, so they are checked
// separately and only the record parts of the JSON are compared.
TEST(DecodeTrail, HalfBankDumpHoldsTheSameRegisters) {
  Bank256 B = HealthyTrail(3);
  // Would show up in the full dump's records if the decoder took the lower half for the upper one.
  B.Set(0x10, 0x77);  // outside the upper half: must not matter
  TrailReport Full = DecodeTrail(B.Bytes());
  TrailReport Half = DecodeTrail(B.Upper128());
  EXPECT_EQ(Full.Source, TrailSource::Bank256);
  EXPECT_EQ(Half.Source, TrailSource::Upper128);
  EXPECT_EQ(TrailJson(Full, nullptr)["archived"], TrailJson(Half, nullptr)["archived"]);
  EXPECT_EQ(TrailJson(Full, nullptr)["current"], TrailJson(Half, nullptr)["current"]);
}

// A short dump is reported at its own length and a long one at 0x100, however long it is. The
// sizes sit on both sides of 128 and 256, where an off-by-one error would show.
TEST(DecodeTrail, WrongSizeNamesFileOffsetAndExpectedSizes) {
  const struct {
    size_t Size;
    const char *Offset;
  } Cases[] = {{0, "offset 0x0:"},     {1, "offset 0x1:"},    {127, "offset 0x7F:"},
               {129, "offset 0x81:"},  {255, "offset 0xFF:"}, {257, "offset 0x100:"},
               {4096, "offset 0x100:"}};
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Size);
    // The contents are all zero and do not matter, since the size is judged before any register is
    // decoded.
    std::vector<uint8_t> Dump(Case.Size, 0x00);
    try {
      DecodeTrail(Dump, "cmos.bin");
      // Reached only when no exception came; the remaining sizes are still tried.
      ADD_FAILURE() << "accepted";
    } catch (const Error &E) {
      std::string Message = E.what();
      // Finding the prefix at position 0 means that the message starts with the file's name.
      EXPECT_EQ(Message.rfind("cmos.bin: ", 0), 0u) << Message;
      EXPECT_NE(Message.find(Case.Offset), std::string::npos) << Message;
      EXPECT_NE(Message.find("expected 256 bytes"), std::string::npos) << Message;
      EXPECT_NE(Message.find("or 128 bytes"), std::string::npos) << Message;
      // The message has to stay on one line.
      EXPECT_EQ(Message.find('\n'), std::string::npos) << Message;
    }
  }
}

}  // namespace
}  // namespace pulsetrail
