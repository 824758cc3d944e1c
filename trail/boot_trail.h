// The boot trail in extended CMOS: the record of the module entered last in
// this boot, and up to three earlier boots. See trail/trail_map.h for the
// register map.
#pragma once

#include "platform/efi_types.h"
#include "trail/fingerprint.h"

// Month, day of month, hour, minute, in binary.
typedef struct {
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
} RtcStamp;

// One extended CMOS register: the register number to the index port, then
// one access of the data port.
UINT8 TrailCmosRead(UINT8 Register);
VOID TrailCmosWrite(UINT8 Register, UINT8 Value);

// Copies slot Source into slot Target, position by position.
VOID CopyTrailSlot(UINT32 Source, UINT32 Target);

// Starts a new boot: on a never-initialised trail clears it and sets the
// flag; otherwise moves slot 0 into the history.
VOID ArchivePreviousBoot();
// Zeroes the flag, the count, slot 0 and the scratch registers.
VOID ClearBootTrail();
// Slot 0's fingerprint registers receive the five fingerprint bytes.
VOID WriteEntryFingerprint(const EntryFingerprint *Fingerprint);
// Reads month, day, hour and minute from the RTC, converting from BCD.
VOID ReadRtcStamp(RtcStamp *Stamp);
// Slot 0's three time registers receive the packed stamp.
VOID PackTrailTime(const RtcStamp *Stamp);
// Zeroes the progress scratch registers.
VOID ClearProgressScratch();

// Steps that follow formatting: for a module-entry message among the first
// Length characters of Text, archives on a PEI-core entry and records the
// entry in slot 0. Any other message leaves the hardware untouched.
VOID RecordEntryMessage(const CHAR8 *Text, UINT32 Length);
