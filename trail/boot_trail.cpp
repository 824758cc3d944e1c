// Boot-trail updates. The order of the port accesses is part of the trail's
// contract with whatever reads it back after a hang, so each step walks its
// registers in a fixed order.
#include "trail/boot_trail.h"

#include "platform/cmos.h"
#include "trail/fingerprint.h"
#include "trail/trail_map.h"

namespace {

// Month, day of month, hour, minute, in binary.
struct RtcStamp {
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
};

// Copies slot Source into slot Target, position by position.
VOID CopyTrailSlot(UINT32 Source, UINT32 Target) {
  for (UINT32 Position = 0; Position < TRAIL_SLOT_REGISTERS; ++Position) {
    CmosExtWrite(TRAIL_SLOT_MAP[Target][Position], CmosExtRead(TRAIL_SLOT_MAP[Source][Position]));
  }
}

// Zeroes the progress scratch registers.
VOID ClearProgressScratch() {
  for (UINT32 I = 0; I < TRAIL_SCRATCH_COUNT; ++I) {
    CmosExtWrite(TRAIL_SCRATCH_REGISTERS[I], 0);
  }
}

// The registers a new trail starts with at 0, in the order they are zeroed:
// the flag, the count, slot 0 in register order (0xA0..0xA7, then its extra
// register 0xCF); the scratch registers follow.
constexpr UINT8 TRAIL_CLEARED_REGISTERS[] = {
    TRAIL_INIT_FLAG,
    TRAIL_COUNT,
    TRAIL_SLOT_MAP[0][0],
    TRAIL_SLOT_MAP[0][1],
    TRAIL_SLOT_MAP[0][2],
    TRAIL_SLOT_MAP[0][3],
    TRAIL_SLOT_MAP[0][4],
    TRAIL_SLOT_MAP[0][TRAIL_POS_MONTH],
    TRAIL_SLOT_MAP[0][TRAIL_POS_DAY_HOUR],
    TRAIL_SLOT_MAP[0][TRAIL_POS_HOUR_MINUTE],
    TRAIL_SLOT_MAP[0][TRAIL_POS_EXTRA],
};

// Zeroes the flag, the count, slot 0 and the scratch registers.
VOID ClearBootTrail() {
  for (UINT32 I = 0; I < sizeof(TRAIL_CLEARED_REGISTERS); ++I) {
    CmosExtWrite(TRAIL_CLEARED_REGISTERS[I], 0);
  }
  ClearProgressScratch();
}

// A PEI-core entry starts a new boot: a never-initialised trail is cleared
// and its flag set; otherwise slot 0, the previous boot's last record, moves
// into the history.
VOID StartNewBoot() {
  if (CmosExtRead(TRAIL_INIT_FLAG) == 0) {
    ClearBootTrail();
    CmosExtWrite(TRAIL_INIT_FLAG, 1);
    return;
  }
  UINT8 Count = CmosExtRead(TRAIL_COUNT);
  if (Count < TRAIL_HISTORY_DEPTH) {
    // The count goes up before the copy: a cut between the two leaves a slot
    // counted whose contents are stale, never a boot copied but uncounted.
    CmosExtWrite(TRAIL_COUNT, (UINT8)(Count + 1));
    CopyTrailSlot(0, Count + 1u);
    return;
  }
  // Full history (or a count past it): drop the oldest, move the others
  // down, and put this boot's predecessor last. The count stays as it is.
  for (UINT32 Slot = 1; Slot < TRAIL_HISTORY_DEPTH; ++Slot) {
    CopyTrailSlot(Slot + 1, Slot);
  }
  CopyTrailSlot(0, TRAIL_HISTORY_DEPTH);
}

// Slot 0's fingerprint registers receive the five fingerprint bytes.
VOID WriteEntryFingerprint(const EntryFingerprint *Fingerprint) {
  for (UINT32 I = 0; I < TRAIL_FINGERPRINT_BYTES; ++I) {
    CmosExtWrite(TRAIL_SLOT_MAP[0][TRAIL_POS_FINGERPRINT + I], Fingerprint->Bytes[I]);
  }
}

// Month, day, hour and minute, read from the RTC in that order. The clock is
// taken to be BCD, 24-hour, and not mid-update.
VOID ReadRtcStamp(RtcStamp *Stamp) {
  Stamp->Month = RtcReadBcd(RTC_MONTH);
  Stamp->Day = RtcReadBcd(RTC_DAY_OF_MONTH);
  Stamp->Hour = RtcReadBcd(RTC_HOURS);
  Stamp->Minute = RtcReadBcd(RTC_MINUTES);
}

// Slot 0's three time registers receive the stamp, packed.
VOID WriteEntryTime(const RtcStamp *Stamp) {
  CmosExtWrite(TRAIL_SLOT_MAP[0][TRAIL_POS_MONTH], Stamp->Month);
  CmosExtWrite(TRAIL_SLOT_MAP[0][TRAIL_POS_DAY_HOUR], PackTrailDayHour(Stamp->Day, Stamp->Hour));
  CmosExtWrite(TRAIL_SLOT_MAP[0][TRAIL_POS_HOUR_MINUTE],
               PackTrailHourMinute(Stamp->Hour, Stamp->Minute));
}

}  // namespace

__attribute__((noinline)) VOID RecordEntryMessage(const CHAR8 *Text, UINT32 Length) {
  UINT32 Markers = FindEntryMarkers(Text, Length);
  if (Markers == 0) {
    return;
  }
  if ((Markers & TRAIL_CORE_ENTRY_MARKER) != 0) {
    StartNewBoot();
  }
  EntryFingerprint Fingerprint;
  ParseGuidFingerprint(Text, Length, &Fingerprint);
  WriteEntryFingerprint(&Fingerprint);
  RtcStamp Stamp;
  ReadRtcStamp(&Stamp);
  WriteEntryTime(&Stamp);
  ClearProgressScratch();
}
