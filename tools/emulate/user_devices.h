// Devices the user names for a dispatching run, beyond the platform's own:
// ports (a POST-code latch, a 16550 UART's transmit path, ports that are
// ignored or only logged) and memory-mapped ranges (plain RAM, or RAM whose
// every access is logged). Anything not named still faults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/access.h"

namespace pulsetrail::emu {

enum class PortRole : uint8_t { Post, Uart, Ignore, Log };
enum class MmioRole : uint8_t { Ram, Log };

// A 16550 UART takes eight ports from its base.
constexpr uint32_t UART_REGISTERS = 8;

struct PortSpec {
  uint16_t Port = 0;  // a UART takes its 8 registers from here
  PortRole Role = PortRole::Log;
};
struct MmioSpec {
  uint32_t Address = 0;
  uint32_t Size = 0;
  MmioRole Role = MmioRole::Ram;
  std::string Name;  // what messages call the range ("" for "RAM 0x...+0x...")
};

// One access to a named device, for the timeline, as the device model's
// log records it (a PCI configuration access: Address is bus << 20 |
// device << 15 | function << 12 | register).
sim::Access DeviceAccess(sim::AccessKind Kind, uint32_t Address, uint32_t Value, uint8_t Size,
                         uint64_t Tick, const std::string &Module);

// The most records the named devices keep in a phase, and the most UART
// text: a module writing POST codes or text in a loop, or from thousands
// of notifications, adds to the counts past them, not to the log.
constexpr size_t DEVICE_LOG_LIMIT = 200'000;
constexpr size_t UART_TEXT_LIMIT = 1u << 20;

// The port devices of a run and what they saw.
class PortDevices {
 public:
  // Throws Error when two specs claim the same port or one claims the
  // platform's RTC and CMOS ports ("0x72=log: ports 0x70-0x73 are ...").
  explicit PortDevices(const std::vector<PortSpec> &Specs);

  bool Claims(uint16_t Port) const;
  // Empty when no device answers the port (the access faults). Size is the
  // access width: a POST latch and a UART take bytes only.
  std::optional<uint32_t> In(uint16_t Port, int Size, uint64_t Tick, const std::string &Module);
  bool Out(uint16_t Port, int Size, uint32_t Value, uint64_t Tick, const std::string &Module);

  const std::vector<sim::Access> &Events() const { return Log; }
  // An access another device (a logged MMIO range) saw, kept in the same log.
  void Record(sim::Access E);
  // The UART's transmitted text, bytes as sent.
  const std::string &UartText() const { return Text; }
  // Records and UART bytes past the limits, counted only.
  uint64_t RecordsLeftOut() const { return LogLeftOut; }
  uint64_t UartLeftOut() const { return TextLeftOut; }
  std::vector<uint8_t> PostCodes() const;

 private:
  const PortSpec *Find(uint16_t Port) const;
  std::vector<PortSpec> Specs;
  std::vector<sim::Access> Log;
  std::string Text;
  uint64_t LogLeftOut = 0, TextLeftOut = 0;
  uint8_t UartScratch = 0, UartLcr = 0, UartIer = 0, UartMcr = 0;
};

// A short name for reports: "post", "uart", ...
const char *PortRoleName(PortRole R);

}  // namespace pulsetrail::emu
