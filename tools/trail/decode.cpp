// Unpacking of the trail registers into records, with the checks that mark
// a record as untrustworthy.
#include "tools/trail/decode.h"

#include <algorithm>
#include <utility>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "trail/fingerprint.h"
#include "trail/trail_map.h"

namespace pulsetrail {

namespace {

// Shared by the three size errors in DecodeTrail, so an empty, an overlong and a short dump all
// name the same two accepted sizes.
constexpr std::string_view EXPECTED_SIZES =
    "expected 256 bytes (the whole extended bank, register = offset) or 128 bytes (registers "
    "0x80-0xFF)";

// DecodeSlot indexes a span of TRAIL_SLOT_POSITIONS with the module's TRAIL_POS_ constants, so a
// map with another slot length has to stop the build.
static_assert(TRAIL_SLOT_REGISTERS == TRAIL_SLOT_POSITIONS, "slot layout shared with the module");

// Register must be 0x80 or above, because the bank leaves out the lower half: register 0x98 is
// found at index 0x18.
uint8_t BankRegister(const TrailBank &Bank, uint8_t Register) { return Bank[Register - 0x80]; }

}  // namespace

unsigned DaysInMonth(unsigned Month) {
  // The trail keeps no year, so February may have 29 days.
  static constexpr unsigned Days[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The 0 for an unknown month is tested by DecodeSlot before it compares the day; without that
  // test any day would count as past the end of month 13.
  return (Month >= 1 && Month <= 12) ? Days[Month - 1] : 0;
}

// Slot indexes the map unchecked and must be 0 to 3.
uint8_t TrailExtraRegister(int Slot) { return TRAIL_SLOT_MAP[Slot][TRAIL_POS_EXTRA]; }

// Sets only the date and time flags. The flags that depend on the whole trail, uninitialised and
// count-invalid, are added by DecodeTrailBank.
TrailRecord DecodeSlot(int Slot, std::span<const uint8_t, TRAIL_SLOT_POSITIONS> Positions) {
  TrailRecord Record;
  Record.Slot = Slot;
  for (UINT32 I = 0; I < TRAIL_FINGERPRINT_BYTES; ++I) {
    Record.Fingerprint[I] = Positions[TRAIL_POS_FINGERPRINT + I];
  }
  Record.Extra = Positions[TRAIL_POS_EXTRA];
  uint8_t DayHour = Positions[TRAIL_POS_DAY_HOUR];
  uint8_t HourMinute = Positions[TRAIL_POS_HOUR_MINUTE];
  Record.TimeRegisters = {Positions[TRAIL_POS_MONTH], DayHour, HourMinute};
  Record.Month = Positions[TRAIL_POS_MONTH];
  // The hour is split over both bytes: its upper three bits sit below the five day bits, its lower
  // two above the six minute bits. For example 0x4C, 0x45 is day 9, hour 4 * 4 + 1 = 17, minute 5.
  Record.Day = UnpackTrailDay(DayHour);
  Record.Hour = UnpackTrailHour(DayHour, HourMinute);
  Record.Minute = UnpackTrailMinute(HourMinute);

  if (Record.Month < 1 || Record.Month > 12) {
    Record.Flags |= TRAIL_RECORD_BAD_MONTH;
  }
  // Day 0 is never a date; past the end of the month only when the month
  // itself is known.
  if (Record.Day == 0 ||
      (DaysInMonth(Record.Month) != 0 && Record.Day > DaysInMonth(Record.Month))) {
    Record.Flags |= TRAIL_RECORD_BAD_DAY;
  }
  // Five hour bits reach 31 and six minute bits reach 63, so damaged registers can hold values
  // that no clock shows.
  if (Record.Hour >= 24) {
    Record.Flags |= TRAIL_RECORD_BAD_HOUR;
  }
  if (Record.Minute >= 60) {
    Record.Flags |= TRAIL_RECORD_BAD_MINUTE;
  }
  return Record;
}

TrailReport DecodeTrailBank(const TrailBank &Bank, TrailSource Source) {
  TrailReport Report;
  Report.Source = Source;
  Report.InitFlag = BankRegister(Bank, TRAIL_INIT_FLAG);
  // Any nonzero value counts as initialised; 0x5A passes as well.
  Report.Initialised = Report.InitFlag != 0;
  Report.Count = BankRegister(Bank, TRAIL_COUNT);
  Report.CountInvalid = Report.Count > TRAIL_HISTORY_DEPTH;

  // Gathers a slot's registers into position order through the map, then decodes them. The
  // uninitialised flag goes on here, so the current and the archived records both get it.
  auto Slot = [&](int Index) {
    std::array<uint8_t, TRAIL_SLOT_POSITIONS> Positions{};
    for (int P = 0; P < TRAIL_SLOT_POSITIONS; ++P) {
      Positions[P] = BankRegister(Bank, TRAIL_SLOT_MAP[Index][P]);
    }
    TrailRecord Record = DecodeSlot(Index, Positions);
    if (!Report.Initialised) {
      Record.Flags |= TRAIL_RECORD_UNINITIALISED;
    }
    return Record;
  };

  // Slot 0 is decoded whatever the count says, since the count covers archived boots only.
  Report.Current = Slot(0);
  // Slots fill 1, 2, 3 in turn, so slot 1 is the oldest; a count above 3
  // means the module has been rotating a full history.
  int Archived = Report.CountInvalid ? int(TRAIL_HISTORY_DEPTH) : int(Report.Count);
  // A count of 2 gives slots 1 and 2; a count of 7 gives all three, each flagged. Capping the
  // index keeps it inside the slot map.
  for (int Index = 1; Index <= Archived; ++Index) {
    TrailRecord Record = Slot(Index);
    if (Report.CountInvalid) {
      Record.Flags |= TRAIL_RECORD_COUNT_INVALID;
    }
    Report.Archived.push_back(Record);
  }
  // Slots fill in turn and a full history moves down, so the newest archived
  // boot is always the last one shown.
  if (Report.Initialised && !Report.Archived.empty()) {
    // An uninitialised trail still lists its archived records, but none of them is named as the
    // previous boot.
    Report.PreviousBootSlot = Report.Archived.back().Slot;
  }
  return Report;
}

// The size alone selects the layout; both layouts end up as the same 128 registers, so the rest of
// the decoding is shared.
TrailReport DecodeTrail(std::span<const uint8_t> Dump, std::string_view Origin) {
  std::string Name(Origin);
  TrailBank Bank{};
  if (Dump.size() == 256) {
    std::copy(Dump.begin() + 0x80, Dump.end(), Bank.begin());
    return DecodeTrailBank(Bank, TrailSource::Bank256);
  }
  if (Dump.size() == 128) {
    std::copy(Dump.begin(), Dump.end(), Bank.begin());
    return DecodeTrailBank(Bank, TrailSource::Upper128);
  }
  if (Dump.empty()) {
    throw FileError(Name, 0, fmt::format("the dump is empty; {}", EXPECTED_SIZES));
  }
  if (Dump.size() > 256) {
    // The offset is that of the first surplus byte, so a 4096-byte dump is reported at 0x100 and
    // not at its end.
    throw FileError(Name, 256,
                    fmt::format("the dump goes on past 256 bytes ({} in all); {}", Dump.size(),
                                EXPECTED_SIZES));
  }
  // Sizes from 129 to 255 end here too and are reported as cut short: 129 bytes give offset 0x81.
  throw FileError(Name, Dump.size(),
                  fmt::format("the dump ends after {} bytes; {}", Dump.size(), EXPECTED_SIZES));
}

std::vector<std::string> TrailRecordFlagNames(uint32_t Flags) {
  // The words come out in the order of this table; a bit without a row here would be dropped
  // silently.
  static constexpr std::pair<uint32_t, const char *> Names[] = {
      {TRAIL_RECORD_UNINITIALISED, "uninitialised"}, {TRAIL_RECORD_COUNT_INVALID, "count-invalid"},
      {TRAIL_RECORD_BAD_MONTH, "bad-month"},         {TRAIL_RECORD_BAD_DAY, "bad-day"},
      {TRAIL_RECORD_BAD_HOUR, "bad-hour"},           {TRAIL_RECORD_BAD_MINUTE, "bad-minute"},
  };
  std::vector<std::string> Out;
  for (const auto &[Bit, Name] : Names) {
    if ((Flags & Bit) != 0) {
      Out.emplace_back(Name);
    }
  }
  return Out;
}

}  // namespace pulsetrail
