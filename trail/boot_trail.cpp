// Boot-trail updates. The order of the port accesses is part of the trail's
// contract with whatever reads it back after a hang, so each step walks its
// registers in a fixed order.
#include "trail/boot_trail.h"

#include "platform/cmos.h"
#include "trail/fingerprint.h"
#include "trail/trail_map.h"

namespace {

// Month, day of month, hour, minute, in binary, in the order they are read.
enum { STAMP_MONTH, STAMP_DAY, STAMP_HOUR, STAMP_MINUTE, STAMP_FIELDS };
struct RtcStamp {
  UINT8 Field[STAMP_FIELDS];
};

// Copies slot Source into slot Target, position by position.
VOID CopyTrailSlot(UINT32 Source, UINT32 Target) {
  for (UINT32 Position = 0; Position < TRAIL_SLOT_REGISTERS; ++Position) {
    CmosExtWrite(TRAIL_SLOT_MAP[Target][Position], CmosExtRead(TRAIL_SLOT_MAP[Source][Position]));
  }
}

// The registers a new trail starts with at 0, in the order they are zeroed:
// the flag, the count, slot 0 in register order (0xA0..0xA7, then its extra
// register 0xCF), then the progress scratch registers. One table serves both
// clears (one loop, one address): the scratch registers are its last
// TRAIL_SCRATCH_COUNT.
constexpr UINT32 TRAIL_CLEARED_COUNT = 11 + TRAIL_SCRATCH_COUNT;
constexpr UINT32 SCRATCH_FIRST = TRAIL_CLEARED_COUNT - TRAIL_SCRATCH_COUNT;
struct ClearedRegisters {
  UINT8 Registers[TRAIL_CLEARED_COUNT];
};
constexpr ClearedRegisters ListClearedRegisters() {
  ClearedRegisters List = {
      {TRAIL_INIT_FLAG, TRAIL_COUNT, TRAIL_SLOT_MAP[0][0], TRAIL_SLOT_MAP[0][1],
       TRAIL_SLOT_MAP[0][2], TRAIL_SLOT_MAP[0][3], TRAIL_SLOT_MAP[0][4],
       TRAIL_SLOT_MAP[0][TRAIL_POS_MONTH], TRAIL_SLOT_MAP[0][TRAIL_POS_DAY_HOUR],
       TRAIL_SLOT_MAP[0][TRAIL_POS_HOUR_MINUTE], TRAIL_SLOT_MAP[0][TRAIL_POS_EXTRA]}};
  for (UINT32 I = 0; I < TRAIL_SCRATCH_COUNT; ++I) {
    List.Registers[SCRATCH_FIRST + I] = TRAIL_SCRATCH_REGISTERS[I];
  }
  return List;
}
constexpr ClearedRegisters TRAIL_CLEARED = ListClearedRegisters();

// Zeroes the table's registers from First on, in table order.
VOID ZeroClearedFrom(UINT32 First) {
  for (UINT32 I = First; I < TRAIL_CLEARED_COUNT; ++I) {
    CmosExtWrite(TRAIL_CLEARED.Registers[I], 0);
  }
}

// Zeroes the progress scratch registers.
VOID ClearProgressScratch() { ZeroClearedFrom(SCRATCH_FIRST); }

// Zeroes the flag, the count, slot 0 and the scratch registers.
VOID ClearBootTrail() { ZeroClearedFrom(0); }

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
  // down, and put this boot's predecessor last: slots 1..3 take slots 2, 3
  // and 0, the next slot round the four. The count stays as it is.
  for (UINT32 Slot = 1; Slot <= TRAIL_HISTORY_DEPTH; ++Slot) {
    CopyTrailSlot((Slot + 1) % TRAIL_SLOTS, Slot);
  }
}

// Slot 0's fingerprint registers receive the five fingerprint bytes. They
// are consecutive, so the register is the first one plus the index: no table
// load, whose absolute address would cost a relocation too.
constexpr UINT8 FINGERPRINT_REGISTER = TRAIL_SLOT_MAP[0][TRAIL_POS_FINGERPRINT];
constexpr bool FingerprintRegistersAreARun() {
  for (UINT32 I = 0; I < TRAIL_FINGERPRINT_BYTES; ++I) {
    if (TRAIL_SLOT_MAP[0][TRAIL_POS_FINGERPRINT + I] != FINGERPRINT_REGISTER + I) {
      return false;
    }
  }
  return true;
}
static_assert(FingerprintRegistersAreARun(), "slot 0's fingerprint registers are consecutive");
VOID WriteEntryFingerprint(const EntryFingerprint *Fingerprint) {
  for (UINT32 I = 0; I < TRAIL_FINGERPRINT_BYTES; ++I) {
    CmosExtWrite((UINT8)(FINGERPRINT_REGISTER + I), Fingerprint->Bytes[I]);
  }
}

// The RTC registers of the stamp's fields, one constant with the first in
// its low byte: the reads are one loop, without a table.
constexpr UINT32 RTC_STAMP_REGISTERS =
    RTC_MONTH | RTC_DAY_OF_MONTH << 8 | RTC_HOURS << 16 | (UINT32)RTC_MINUTES << 24;
static_assert(STAMP_FIELDS == sizeof(RTC_STAMP_REGISTERS), "one register byte a field");

// Month, day, hour and minute, read from the RTC in that order. The clock is
// taken to be BCD, 24-hour, and not mid-update.
VOID ReadRtcStamp(RtcStamp *Stamp) {
  UINT32 Registers = RTC_STAMP_REGISTERS;
  for (UINT32 I = 0; I < STAMP_FIELDS; ++I) {
    Stamp->Field[I] = RtcReadBcd((UINT8)Registers);
    Registers >>= 8;
  }
}

// Slot 0's three time registers receive the stamp, packed.
VOID WriteEntryTime(const RtcStamp *Stamp) {
  const UINT8 *F = Stamp->Field;
  CmosExtWrite(TRAIL_SLOT_MAP[0][TRAIL_POS_MONTH], F[STAMP_MONTH]);
  CmosExtWrite(TRAIL_SLOT_MAP[0][TRAIL_POS_DAY_HOUR],
               PackTrailDayHour(F[STAMP_DAY], F[STAMP_HOUR]));
  CmosExtWrite(TRAIL_SLOT_MAP[0][TRAIL_POS_HOUR_MINUTE],
               PackTrailHourMinute(F[STAMP_HOUR], F[STAMP_MINUTE]));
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
