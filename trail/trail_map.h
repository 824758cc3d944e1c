// Where the boot trail lives in the extended CMOS bank: its registers, the
// layout of a slot and how a slot's time is packed. Constants and constexpr
// functions only, so host tools that read a trail back use the very same map.
#pragma once

#include "platform/efi_types.h"

// 0: never initialised (cleared CMOS); anything else: initialised. The
// channel writes 1.
constexpr UINT8 TRAIL_INIT_FLAG = 0x98;
// Number of earlier boots held in slots 1 to TRAIL_COUNT, normally 0 to 3.
constexpr UINT8 TRAIL_COUNT = 0x99;

// Slot 0 is the current boot; slots 1..3 are the archived boots, oldest first.
constexpr UINT32 TRAIL_SLOTS = 4;
constexpr UINT32 TRAIL_HISTORY_DEPTH = 3;
constexpr UINT32 TRAIL_SLOT_REGISTERS = 9;

// Positions within a slot.
constexpr UINT32 TRAIL_POS_FINGERPRINT = 0;  // 0..4: the entry fingerprint
constexpr UINT32 TRAIL_POS_EXTRA = 5;        // never written with a value of ours
constexpr UINT32 TRAIL_POS_MONTH = 6;        // month, 1..12
constexpr UINT32 TRAIL_POS_DAY_HOUR = 7;     // day << 3 | hour >> 2
constexpr UINT32 TRAIL_POS_HOUR_MINUTE = 8;  // hour << 6 | minute, low 8 bits

// The registers of each slot in position order. Copies between slots walk
// this order, so it is part of the trail's behaviour.
constexpr UINT8 TRAIL_SLOT_MAP[TRAIL_SLOTS][TRAIL_SLOT_REGISTERS] = {
    {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xCF, 0xA5, 0xA6, 0xA7},
    {0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xDF, 0xAD, 0xAE, 0xAF},
    {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xEF, 0xB5, 0xB6, 0xB7},
    {0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xFF, 0xBD, 0xBE, 0xBF},
};

// Progress scratch registers, zeroed in this order each time an entry is
// recorded.
constexpr UINT32 TRAIL_SCRATCH_COUNT = 17;
constexpr UINT8 TRAIL_SCRATCH_REGISTERS[TRAIL_SCRATCH_COUNT] = {
    0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8,
    0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0x90, 0x91,
};

// The two packed time registers of a slot: day, hour and minute as 5, 5 and
// 6 bits of one 16-bit value, day in the top bits. Packing keeps the low 8
// bits of each register, so values past their field spill over as the
// arithmetic gives them; unpacking reads the fields as they lie.
constexpr UINT8 PackTrailDayHour(UINT8 Day, UINT8 Hour) {
  return (UINT8)((Day << 3) | ((Hour >> 2) & 7));
}
constexpr UINT8 PackTrailHourMinute(UINT8 Hour, UINT8 Minute) {
  return (UINT8)((Hour << 6) + Minute);
}

constexpr UINT8 UnpackTrailDay(UINT8 DayHour) { return (UINT8)(DayHour >> 3); }
constexpr UINT8 UnpackTrailHour(UINT8 DayHour, UINT8 HourMinute) {
  return (UINT8)(((DayHour & 7) << 2) | (HourMinute >> 6));
}
constexpr UINT8 UnpackTrailMinute(UINT8 HourMinute) { return (UINT8)(HourMinute & 0x3F); }
