// The CMOS and real-time clock behind the four index/data ports: the only
// code that knows their ports and the RTC's BCD encoding. Built on the
// one-byte port access of platform/platform.h, so it runs on either backend.
#pragma once

#include "platform/efi_types.h"

// Each register access is the pair: register number to the index port, then
// one read or write of the data port.
constexpr UINT16 RTC_INDEX_PORT = 0x70;
constexpr UINT16 RTC_DATA_PORT = 0x71;
constexpr UINT16 CMOS_EXT_INDEX_PORT = 0x72;
constexpr UINT16 CMOS_EXT_DATA_PORT = 0x73;

// RTC registers, which the chip holds in BCD.
constexpr UINT8 RTC_MINUTES = 0x02;
constexpr UINT8 RTC_HOURS = 0x04;
constexpr UINT8 RTC_DAY_OF_MONTH = 0x07;
constexpr UINT8 RTC_MONTH = 0x08;

// One register of the extended bank.
UINT8 CmosExtRead(UINT8 Register);
VOID CmosExtWrite(UINT8 Register, UINT8 Value);

// One RTC register, converted from BCD as (high digit * 10 + low digit)
// modulo 256; a byte that is not BCD is converted by the same arithmetic.
// The register number goes out as is: bit 7 (the NMI mask on many chipsets)
// stays clear, and the status registers are not consulted.
UINT8 RtcReadBcd(UINT8 Register);
