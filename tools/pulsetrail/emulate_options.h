// The option syntax of `pulsetrail emulate` that names devices and times:
// each text read once, here, into the record the emulator takes. Every
// function throws Error naming the option, the text and what was expected.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/emulate/machine.h"
#include "tools/emulate/pci_bus.h"
#include "tools/emulate/pei_run.h"
#include "tools/emulate/user_devices.h"

namespace pulsetrail {

// --port "0x80=post", "0x3F8=uart", "0x61=ignore", "0x92=log".
emu::PortSpec ParsePortSpec(const std::string &Text);

// --mmio "0xFED00000,0x1000=ram" or "...=log". The size must be non-zero and
// the range below 4 GiB; it is widened to whole 4 KiB pages when mapped.
emu::MmioSpec ParseMmioSpec(const std::string &Text);

// --pci "BB:DD.F=FILE" or "BB:DD.F=log": bus 00-FF and device 00-1F in
// hexadecimal, function 0-7. The file is named, not read.
emu::PciDeviceSpec ParsePciSpec(const std::string &Text);

// --rtc "YYYY-MM-DD HH:MM[:SS]" or the ISO form "YYYY-MM-DDTHH:MM[:SS]",
// years 2000-2099 (the clock's two BCD digits), refused when no calendar
// has the field (2027-02-29, 25:00).
emu::RtcTime ParseRtcTime(std::string_view Text);

// --rtc with a comma-separated list of times, one per boot.
std::vector<emu::RtcTime> ParseRtcList(std::string_view Text);

// --memory "SIZE@ADDRESS": the board's permanent memory (SIZE as ParseSize
// reads it, at most 1 GiB, and ADDRESS both on 4 KiB; the first page stays
// unmapped, so that a NULL pointer faults).
void ParseMemoryOption(const std::string &Text, emu::PeiRunOptions &Options);

}  // namespace pulsetrail
