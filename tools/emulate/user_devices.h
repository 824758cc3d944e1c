// Devices the user names for a dispatching run, beyond the platform's own:
// ports (a POST-code latch, a 16550 UART's transmit path, ports that are
// ignored or only logged) and memory-mapped ranges (plain RAM, or RAM whose
// every access is logged). Anything not named still faults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pulsetrail::emu {

enum class PortRole : uint8_t { Post, Uart, Ignore, Log };
enum class MmioRole : uint8_t { Ram, Log };

struct PortSpec {
  uint16_t Port = 0;  // a UART takes its 8 registers from here
  PortRole Role = PortRole::Log;
};
struct MmioSpec {
  uint32_t Address = 0;
  uint32_t Size = 0;
  MmioRole Role = MmioRole::Ram;
};

// "0x80=post", "0x3F8=uart", "0x61=ignore", "0x92=log". Throws Error naming
// the option and what was expected.
PortSpec ParsePortSpec(const std::string &Text);
// "0xFED00000,0x1000=ram" or "...=log". Size must be non-zero and the range
// below 4 GiB; the range is widened to whole 4 KiB pages when mapped.
MmioSpec ParseMmioSpec(const std::string &Text);

// One access to a named device, for the timeline (a PCI configuration
// access: Address is bus << 20 | device << 15 | function << 12 | register).
struct DeviceEvent {
  enum class Kind : uint8_t {
    PostCode,
    UartByte,
    PortRead,
    PortWrite,
    MmioRead,
    MmioWrite,
    PciRead,
    PciWrite
  } What;
  uint32_t Address = 0;
  uint32_t Value = 0;
  uint8_t Size = 1;
  uint64_t Tick = 0;
  std::string Module;
};

// The port devices of a run and what they saw.
class PortDevices {
 public:
  // Throws Error when two specs claim the same port.
  explicit PortDevices(const std::vector<PortSpec> &Specs);

  bool Claims(uint16_t Port) const;
  // Empty when no device answers the port (the access faults). Size is the
  // access width: a POST latch and a UART take bytes only.
  std::optional<uint32_t> In(uint16_t Port, int Size, uint64_t Tick, const std::string &Module);
  bool Out(uint16_t Port, int Size, uint32_t Value, uint64_t Tick, const std::string &Module);

  const std::vector<DeviceEvent> &Events() const { return Log; }
  // An access another device (a logged MMIO range) saw, kept in the same log.
  void Record(const DeviceEvent &E) { Log.push_back(E); }
  // The UART's transmitted text, bytes as sent.
  const std::string &UartText() const { return Text; }
  std::vector<uint8_t> PostCodes() const;

 private:
  const PortSpec *Find(uint16_t Port) const;
  std::vector<PortSpec> Specs;
  std::vector<DeviceEvent> Log;
  std::string Text;
  uint8_t UartScratch = 0, UartLcr = 0, UartIer = 0, UartMcr = 0;
};

// A short name for reports: "post", "uart", ...
const char *PortRoleName(PortRole R);

}  // namespace pulsetrail::emu
