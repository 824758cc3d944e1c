#include "tools/emulate/user_devices.h"

#include <fmt/core.h>

#include "tools/common/error.h"

namespace pulsetrail::emu {

namespace {

// 16550 registers, offsets from the base (DLAB clear).
constexpr uint16_t UART_THR = 0, UART_IER = 1, UART_LCR = 3, UART_MCR = 4, UART_LSR = 5,
                   UART_MSR = 6, UART_SCR = 7;
// Transmit holding register and transmitter empty: every byte goes out at
// once, so a polling loop never waits.
constexpr uint8_t UART_LSR_IDLE = 0x60;
// While this bit of the line control register is set, offsets 0 and 1 reach the baud rate divisor
// instead of the data and interrupt enable registers.
constexpr uint8_t UART_LCR_DLAB = 0x80;
// The platform's own ports (RTC and CMOS), which no named device may take.
constexpr uint32_t PLATFORM_FIRST_PORT = 0x70, PLATFORM_LAST_PORT = 0x73;

}  // namespace

sim::Access DeviceAccess(sim::AccessKind Kind, uint32_t Address, uint32_t Value, uint8_t Size,
                         uint64_t Tick, const std::string &Module) {
  sim::Access A{};
  A.Kind = Kind;
  A.Address = Address;
  A.Value = Value;
  A.Size = Size;
  A.Tick = Tick;
  A.Module = Module;
  return A;
}

const char *PortRoleName(PortRole R) {
  switch (R) {
    case PortRole::Post: return "post";
    case PortRole::Uart: return "uart";
    case PortRole::Ignore: return "ignore";
    case PortRole::Log: return "log";
  }
  return "?";
}

PortDevices::PortDevices(const std::vector<PortSpec> &List) {
  for (const PortSpec &S : List) {
    uint32_t Count = S.Role == PortRole::Uart ? UART_REGISTERS : 1;
    if (S.Port <= PLATFORM_LAST_PORT && S.Port + Count > PLATFORM_FIRST_PORT) {
      throw Error(fmt::format("0x{:X}={}: ports 0x70-0x73 are the platform's RTC and CMOS", S.Port,
                              PortRoleName(S.Role)));
    }
    for (uint32_t P = S.Port; P < S.Port + Count; ++P) {
      if (const PortSpec *Other = Find(uint16_t(P))) {
        throw Error(fmt::format("0x{:X}={}: port 0x{:X} is already the {} at 0x{:X}", S.Port,
                                PortRoleName(S.Role), P, PortRoleName(Other->Role), Other->Port));
      }
    }
    Specs.push_back(S);
  }
}

// At most one spec can match, because the constructor refuses overlaps. The pointer leads into
// Specs, so it holds only until that vector changes.
const PortSpec *PortDevices::Find(uint16_t Port) const {
  for (const PortSpec &S : Specs) {
    uint32_t Count = S.Role == PortRole::Uart ? UART_REGISTERS : 1;
    if (Port >= S.Port && Port < S.Port + Count) return &S;
  }
  return nullptr;
}

bool PortDevices::Claims(uint16_t Port) const { return Find(Port) != nullptr; }

std::optional<uint32_t> PortDevices::In(uint16_t Port, int Size, uint64_t Tick,
                                        const std::string &Module) {
  const PortSpec *S = Find(Port);
  if (!S) return std::nullopt;
  uint32_t Ones = Size >= 4 ? 0xFFFFFFFFu : (1u << (8 * Size)) - 1;
  switch (S->Role) {
    case PortRole::Ignore: return Ones;
    case PortRole::Log:
      Record(DeviceAccess(sim::AccessKind::PortRead, Port, Ones, uint8_t(Size), Tick, Module));
      return Ones;
    case PortRole::Post:
      if (Size != 1) return std::nullopt;
      return 0xFF;
    case PortRole::Uart: {
      if (Size != 1) return std::nullopt;
      switch (Port - S->Port) {
        case UART_IER: return UartIer;
        case UART_LCR: return UartLcr;
        case UART_MCR: return UartMcr;
        case UART_LSR: return UART_LSR_IDLE;
        case UART_MSR: return 0xB0;  // CTS, DSR and DCD: the other end is there
        case UART_SCR: return UartScratch;
        default: return 0;  // no byte received, no interrupt pending
      }
    }
  }
  return std::nullopt;
}

bool PortDevices::Out(uint16_t Port, int Size, uint32_t Value, uint64_t Tick,
                      const std::string &Module) {
  const PortSpec *S = Find(Port);
  if (!S) return false;
  switch (S->Role) {
    case PortRole::Ignore: return true;
    case PortRole::Log:
      Record(DeviceAccess(sim::AccessKind::PortWrite, Port, Value, uint8_t(Size), Tick, Module));
      return true;
    case PortRole::Post:
      if (Size != 1) return false;
      Record(DeviceAccess(sim::AccessKind::PostCode, Port, Value & 0xFF, 1, Tick, Module));
      return true;
    case PortRole::Uart: {
      if (Size != 1) return false;
      uint8_t V = uint8_t(Value);
      switch (Port - S->Port) {
        case UART_THR:
          // With DLAB set the base port is the divisor latch, not data.
          if ((UartLcr & UART_LCR_DLAB) == 0) {
            if (Text.size() < UART_TEXT_LIMIT) {
              Text.push_back(char(V));
            } else {
              ++TextLeftOut;
            }
            Record(DeviceAccess(sim::AccessKind::UartByte, Port, V, 1, Tick, Module));
          }
          return true;
        case UART_IER:
          if ((UartLcr & UART_LCR_DLAB) == 0) UartIer = V;
          return true;
        case UART_LCR: UartLcr = V; return true;
        case UART_MCR: UartMcr = V; return true;
        case UART_SCR: UartScratch = V; return true;
        default: return true;
      }
    }
  }
  return false;
}

void PortDevices::Record(sim::Access E) {
  if (Log.size() >= DEVICE_LOG_LIMIT) {
    ++LogLeftOut;
    return;
  }
  Log.push_back(std::move(E));
}

std::vector<uint8_t> PortDevices::PostCodes() const {
  std::vector<uint8_t> Out;
  for (const sim::Access &E : Log) {
    if (E.Kind == sim::AccessKind::PostCode) Out.push_back(uint8_t(E.Value));
  }
  return Out;
}

}  // namespace pulsetrail::emu
