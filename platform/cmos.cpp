// CMOS and RTC register access through the index/data port pairs.
#include "platform/cmos.h"

#include "platform/platform.h"

UINT8 CmosExtRead(UINT8 Register) {
  PortWrite8(CMOS_EXT_INDEX_PORT, Register);
  return PortRead8(CMOS_EXT_DATA_PORT);
}

VOID CmosExtWrite(UINT8 Register, UINT8 Value) {
  PortWrite8(CMOS_EXT_INDEX_PORT, Register);
  PortWrite8(CMOS_EXT_DATA_PORT, Value);
}

UINT8 RtcReadBcd(UINT8 Register) {
  PortWrite8(RTC_INDEX_PORT, Register);
  UINT8 Value = PortRead8(RTC_DATA_PORT);
  // High digit H and low digit L: 16H + L - 6H = 10H + L, for every byte
  // (at most 165), without isolating L.
  return (UINT8)(Value - 6 * (Value >> 4));
}
