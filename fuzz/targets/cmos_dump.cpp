// Fuzzes the trail reader's decoder on CMOS dumps of any size and contents.
// Beyond not crashing: a 256- or 128-byte dump always decodes, any other
// size is refused; every record shows its registers as they are; the count,
// initialisation and date flags say exactly what is wrong; the two dump
// sizes of the same registers read alike; text and JSON reports render.
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/targets/parser_check.h"
#include "tools/trail/decode.h"
#include "tools/trail/names.h"
#include "trail/trail_map.h"

namespace {

using namespace pulsetrail;

// Decodes each input and compares the report with values worked out again from the raw registers,
// so an error in the decoder shows up as a disagreement. The entry point settles whether the size
// is acceptable, checks the header registers, then passes the current record and each archived one
// to the per-record check. A 256-byte input is also decoded from its upper half alone, and both
// reports must agree. Rendering comes last and its output is discarded.
void CheckRecord(const TrailRecord &R, const uint8_t *Bank /* registers 0x80-0xFF */,
                 uint8_t InitFlag) {
  // Register numbers in the slot map are absolute, while Bank starts at register 0x80, so register
  // 0x85 is read from Bank[5].
  auto Reg = [&](uint8_t Register) { return Bank[Register - 0x80]; };
  const uint8_t *Map = TRAIL_SLOT_MAP[R.Slot];
  for (int I = 0; I < 5; ++I) {
    if (R.Fingerprint[I] != Reg(Map[I])) fuzz::Broken("fingerprint not as stored", "");
  }
  if (R.Extra != Reg(Map[TRAIL_POS_EXTRA])) fuzz::Broken("extra register not as stored", "");
  const uint8_t Month = Reg(Map[TRAIL_POS_MONTH]);
  const uint8_t DayHour = Reg(Map[TRAIL_POS_DAY_HOUR]);
  const uint8_t HourMinute = Reg(Map[TRAIL_POS_HOUR_MINUTE]);
  // The hour is split across two registers: its upper three bits are in the low end of DayHour and
  // its lower two at the top of HourMinute. For example, 0xB3 and 0xE1 give day 22, hour (3 << 2)
  // | 3 = 15 and minute 33.
  const unsigned Day = DayHour >> 3, Hour = ((DayHour & 7u) << 2) | (HourMinute >> 6),
                 Minute = HourMinute & 0x3Fu;
  if (R.Month != Month || R.Day != Day || R.Hour != Hour || R.Minute != Minute) {
    fuzz::Broken("time not unpacked as stored", "");
  }
  const bool BadMonth = Month == 0 || Month > 12;
  if (((R.Flags & TRAIL_RECORD_BAD_MONTH) != 0) != BadMonth) fuzz::Broken("month flag", "");
  if (((R.Flags & TRAIL_RECORD_BAD_HOUR) != 0) != (Hour >= 24)) fuzz::Broken("hour flag", "");
  if (((R.Flags & TRAIL_RECORD_BAD_MINUTE) != 0) != (Minute >= 60)) fuzz::Broken("minute flag", "");
  if (Day == 0 && (R.Flags & TRAIL_RECORD_BAD_DAY) == 0) fuzz::Broken("day 0 not flagged", "");
  // DaysInMonth is asked only for months 1 to 12. With a bad month, a nonzero day has no limit to
  // be judged by, so its flag may be either way.
  if (!BadMonth && Day > DaysInMonth(Month) && (R.Flags & TRAIL_RECORD_BAD_DAY) == 0) {
    fuzz::Broken("day past the month not flagged", "");
  }
  if (!BadMonth && Day >= 1 && Day <= DaysInMonth(Month) && (R.Flags & TRAIL_RECORD_BAD_DAY) != 0) {
    fuzz::Broken("good day flagged", "");
  }
  if (InitFlag == 0 && (R.Flags & TRAIL_RECORD_UNINITIALISED) == 0)
    fuzz::Broken("uninitialised not flagged", "");
}

bool SameRecord(const TrailRecord &A, const TrailRecord &B) {
  return A.Slot == B.Slot && A.Fingerprint == B.Fingerprint && A.Extra == B.Extra &&
         A.TimeRegisters == B.TimeRegisters && A.Flags == B.Flags;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const std::span<const uint8_t> Dump(Data, Size);
  TrailReport Report;
  const bool Decoded = fuzz::Accepts([&] { Report = DecodeTrail(Dump, fuzz::INPUT_NAME); });
  const bool GoodSize = Size == 256 || Size == 128;
  if (Decoded != GoodSize)
    fuzz::Broken(GoodSize ? "a dump of a good size refused" : "a dump of a bad size accepted", "");
  if (!Decoded) return 0;

  // Both dump sizes are reduced to one view starting at register 0x80; the size check above
  // ensures that 128 bytes follow.
  const uint8_t *Bank = Size == 256 ? Data + 0x80 : Data;
  const uint8_t InitFlag = Bank[TRAIL_INIT_FLAG - 0x80], Count = Bank[TRAIL_COUNT - 0x80];
  if (Report.InitFlag != InitFlag || Report.Initialised != (InitFlag != 0))
    fuzz::Broken("init flag", "");
  if (Report.Count != Count || Report.CountInvalid != (Count > 3)) fuzz::Broken("count", "");
  // A count above 3 is reported as stored but limited to three slots: a count of 7 shows three
  // records, each of which must carry the invalid-count flag.
  const size_t Shown = Count > 3 ? 3 : Count;
  if (Report.Archived.size() != Shown) fuzz::Broken("archived slots shown", "");
  if (Report.Current.Slot != 0) fuzz::Broken("current slot", "");
  CheckRecord(Report.Current, Bank, InitFlag);
  for (size_t I = 0; I < Report.Archived.size(); ++I) {
    const TrailRecord &R = Report.Archived[I];
    if (R.Slot != int(I + 1)) fuzz::Broken("archived slots out of order", "");
    CheckRecord(R, Bank, InitFlag);
    if (Count > 3 && (R.Flags & TRAIL_RECORD_COUNT_INVALID) == 0)
      fuzz::Broken("count not flagged", "");
  }

  if (Size == 256) {
    // Dropping the first 0x80 bytes leaves exactly 128, the other accepted size, so this decode is
    // expected to succeed.
    const TrailReport Upper = DecodeTrail(Dump.subspan(0x80), fuzz::INPUT_NAME);
    bool Same = SameRecord(Upper.Current, Report.Current) &&
                Upper.Archived.size() == Report.Archived.size();
    for (size_t I = 0; Same && I < Upper.Archived.size(); ++I)
      Same = SameRecord(Upper.Archived[I], Report.Archived[I]);
    if (!Same) fuzz::Broken("the 128-byte dump reads differently", "");
  }

  // Built once: the table is the same for every input.
  static const NameTable Names = [] {
    NameTable T;
    AddModuleName(T, "12345678-9ABC-DEF0-1122-334455667788", "Example", "fuzz");
    return T;
  }();
  (void)FormatTrailText(Report, nullptr, fuzz::INPUT_NAME);
  (void)FormatTrailText(Report, &Names, fuzz::INPUT_NAME);
  (void)TrailJson(Report, &Names, fuzz::INPUT_NAME)
      .dump(2, ' ', false,
            nlohmann::json::error_handler_t::replace);  // as `trail --json` writes it
  return 0;
}
