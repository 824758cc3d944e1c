// Hand-made extended CMOS banks for the reader's tests, packed with the
// module's own packing rules.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "trail/trail_map.h"

namespace pulsetrail::testing {

struct SlotContents {
  std::array<uint8_t, 5> Fingerprint;
  uint8_t Extra;
  uint8_t Month, Day, Hour, Minute;
};

// A whole 256-register bank; register = index.
struct Bank256 {
  std::array<uint8_t, 256> Registers{};

  Bank256 &Set(uint8_t Register, uint8_t Value) {
    Registers[Register] = Value;
    return *this;
  }
  // Writes a slot the way the channel does (positions 6-8 packed).
  Bank256 &Slot(int Index, const SlotContents &S) {
    const UINT8 *Map = TRAIL_SLOT_MAP[Index];
    for (int I = 0; I < 5; ++I) {
      Registers[Map[I]] = S.Fingerprint[I];
    }
    Registers[Map[TRAIL_POS_EXTRA]] = S.Extra;
    Registers[Map[TRAIL_POS_MONTH]] = S.Month;
    Registers[Map[TRAIL_POS_DAY_HOUR]] = PackTrailDayHour(S.Day, S.Hour);
    Registers[Map[TRAIL_POS_HOUR_MINUTE]] = PackTrailHourMinute(S.Hour, S.Minute);
    return *this;
  }
  // Writes the three time registers of a slot as given, unpacked.
  Bank256 &RawTime(int Index, uint8_t P6, uint8_t P7, uint8_t P8) {
    const UINT8 *Map = TRAIL_SLOT_MAP[Index];
    Registers[Map[TRAIL_POS_MONTH]] = P6;
    Registers[Map[TRAIL_POS_DAY_HOUR]] = P7;
    Registers[Map[TRAIL_POS_HOUR_MINUTE]] = P8;
    return *this;
  }
  std::vector<uint8_t> Bytes() const { return {Registers.begin(), Registers.end()}; }
  std::vector<uint8_t> Upper128() const { return {Registers.begin() + 0x80, Registers.end()}; }
};

// Four distinct, valid slots; slot 0 is the channel's worked example
// (12 34 56 78 9C on 25 December at 14:37).
inline const SlotContents EXAMPLE_SLOT0 = {{0x12, 0x34, 0x56, 0x78, 0x9C}, 0x00, 12, 25, 14, 37};
inline const SlotContents EXAMPLE_SLOT1 = {{0xA1, 0xB2, 0xC3, 0xD4, 0x01}, 0x5A, 12, 22, 8, 5};
inline const SlotContents EXAMPLE_SLOT2 = {{0x0F, 0x1E, 0x2D, 0x3C, 0x02}, 0x00, 12, 23, 23, 59};
inline const SlotContents EXAMPLE_SLOT3 = {{0xFE, 0xDC, 0xBA, 0x98, 0x03}, 0xFF, 12, 24, 0, 0};

// An initialised trail holding Count archived boots and the four slots above.
inline Bank256 HealthyTrail(uint8_t Count) {
  Bank256 B;
  B.Set(TRAIL_INIT_FLAG, 1).Set(TRAIL_COUNT, Count);
  B.Slot(0, EXAMPLE_SLOT0).Slot(1, EXAMPLE_SLOT1).Slot(2, EXAMPLE_SLOT2).Slot(3, EXAMPLE_SLOT3);
  return B;
}

}  // namespace pulsetrail::testing
