// Boot-trail updates. The order of the port accesses is part of the trail's
// contract with whatever reads it back after a hang, so each function walks
// its registers in a fixed order.
#include "trail/boot_trail.h"

#include "platform/platform.h"
#include "trail/trail_map.h"

namespace {

UINT8 BcdToBinary(UINT8 Value) { return (UINT8)((Value >> 4) * 10 + (Value & 0x0F)); }

UINT8 ReadRtcRegister(UINT8 Register) {
  // The register number goes out as is: bit 7 (the NMI mask on many
  // chipsets) stays clear.
  PortWrite8(RTC_INDEX_PORT, Register);
  return PortRead8(RTC_DATA_PORT);
}

}  // namespace

UINT8 TrailCmosRead(UINT8 Register) {
  PortWrite8(CMOS_EXT_INDEX_PORT, Register);
  return PortRead8(CMOS_EXT_DATA_PORT);
}

VOID TrailCmosWrite(UINT8 Register, UINT8 Value) {
  PortWrite8(CMOS_EXT_INDEX_PORT, Register);
  PortWrite8(CMOS_EXT_DATA_PORT, Value);
}

VOID CopyTrailSlot(UINT32 Source, UINT32 Target) {
  for (UINT32 Position = 0; Position < TRAIL_SLOT_REGISTERS; ++Position) {
    TrailCmosWrite(TRAIL_SLOT_MAP[Target][Position],
                   TrailCmosRead(TRAIL_SLOT_MAP[Source][Position]));
  }
}

VOID ClearBootTrail() {
  TrailCmosWrite(TRAIL_INIT_FLAG, 0);
  TrailCmosWrite(TRAIL_COUNT, 0);
  // Slot 0 in register order, 0xA0..0xA7, and then its extra register 0xCF.
  for (UINT32 Position = TRAIL_POS_FINGERPRINT; Position < TRAIL_POS_EXTRA; ++Position) {
    TrailCmosWrite(TRAIL_SLOT_MAP[0][Position], 0);
  }
  for (UINT32 Position = TRAIL_POS_MONTH; Position < TRAIL_SLOT_REGISTERS; ++Position) {
    TrailCmosWrite(TRAIL_SLOT_MAP[0][Position], 0);
  }
  TrailCmosWrite(TRAIL_SLOT_MAP[0][TRAIL_POS_EXTRA], 0);
  ClearProgressScratch();
}

VOID ArchivePreviousBoot() {
  if (TrailCmosRead(TRAIL_INIT_FLAG) == 0) {
    ClearBootTrail();
    TrailCmosWrite(TRAIL_INIT_FLAG, 1);
    return;
  }
  UINT8 Count = TrailCmosRead(TRAIL_COUNT);
  if (Count < TRAIL_HISTORY_DEPTH) {
    // The count goes up before the copy: a cut between the two leaves a slot
    // counted whose contents are stale, never a boot copied but uncounted.
    TrailCmosWrite(TRAIL_COUNT, (UINT8)(Count + 1));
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

VOID WriteEntryFingerprint(const EntryFingerprint *Fingerprint) {
  for (UINT32 I = 0; I < TRAIL_FINGERPRINT_BYTES; ++I) {
    TrailCmosWrite(TRAIL_SLOT_MAP[0][TRAIL_POS_FINGERPRINT + I], Fingerprint->Bytes[I]);
  }
}

VOID ReadRtcStamp(RtcStamp *Stamp) {
  // No look at the status registers: the clock is taken to be BCD, 24-hour,
  // and not mid-update.
  Stamp->Month = BcdToBinary(ReadRtcRegister(RTC_MONTH));
  Stamp->Day = BcdToBinary(ReadRtcRegister(RTC_DAY_OF_MONTH));
  Stamp->Hour = BcdToBinary(ReadRtcRegister(RTC_HOURS));
  Stamp->Minute = BcdToBinary(ReadRtcRegister(RTC_MINUTES));
}

VOID PackTrailTime(const RtcStamp *Stamp) {
  TrailCmosWrite(TRAIL_SLOT_MAP[0][TRAIL_POS_MONTH], Stamp->Month);
  TrailCmosWrite(TRAIL_SLOT_MAP[0][TRAIL_POS_DAY_HOUR], PackTrailDayHour(Stamp->Day, Stamp->Hour));
  TrailCmosWrite(TRAIL_SLOT_MAP[0][TRAIL_POS_HOUR_MINUTE],
                 PackTrailHourMinute(Stamp->Hour, Stamp->Minute));
}

VOID ClearProgressScratch() {
  for (UINT32 I = 0; I < TRAIL_SCRATCH_COUNT; ++I) {
    TrailCmosWrite(TRAIL_SCRATCH_REGISTERS[I], 0);
  }
}

VOID RecordEntryMessage(const CHAR8 *Text, UINT32 Length) {
  if (!FindEntryMarker(Text, Length)) {
    return;
  }
  if (FindCoreEntryMarker(Text, Length)) {
    ArchivePreviousBoot();
  }
  EntryFingerprint Fingerprint;
  ParseGuidFingerprint(Text, Length, &Fingerprint);
  WriteEntryFingerprint(&Fingerprint);
  RtcStamp Stamp;
  ReadRtcStamp(&Stamp);
  PackTrailTime(&Stamp);
  ClearProgressScratch();
}
