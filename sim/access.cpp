// Access records as text.
#include "sim/access.h"

#include <cstdio>

namespace sim {

std::string Describe(const Access &A) {
  char Line[128];
  switch (A.Kind) {
    case AccessKind::PortRead:
      std::snprintf(Line, sizeof Line, "in   port 0x%02X -> 0x%02X", A.Address, A.Value);
      break;
    case AccessKind::PortWrite:
      std::snprintf(Line, sizeof Line, "out  port 0x%02X <- 0x%02X%s", A.Address, A.Value,
                    A.Extra ? " (dropped)" : "");
      break;
    case AccessKind::PadWrite:
      std::snprintf(Line, sizeof Line, "mmio 0x%08X <- 0x%08X", A.Address, A.Value);
      break;
    case AccessKind::Cpuid:
      std::snprintf(Line, sizeof Line, "cpuid 0x%X -> eax=%u ebx=%u ecx=%u", A.Address, A.Value,
                    A.Extra, A.Extra2);
      break;
    case AccessKind::Rdtsc:
      if (A.Count == 1) {
        std::snprintf(Line, sizeof Line, "rdtsc -> %llu", (unsigned long long)A.Value64);
      } else {
        std::snprintf(Line, sizeof Line, "rdtsc x%llu -> %llu ... %llu",
                      (unsigned long long)A.Count, (unsigned long long)A.Value64,
                      (unsigned long long)A.LastValue64);
      }
      break;
    case AccessKind::Pause: std::snprintf(Line, sizeof Line, "pause"); break;
    case AccessKind::GetBootMode:
      std::snprintf(Line, sizeof Line, "GetBootMode -> mode 0x%02X status 0x%08X", A.Value,
                    A.Extra);
      break;
    case AccessKind::Message:
      std::snprintf(Line, sizeof Line, "message of %u characters", A.Value);
      break;
    case AccessKind::PostCode:
      std::snprintf(Line, sizeof Line, "post port 0x%02X <- 0x%02X", A.Address, A.Value);
      break;
    case AccessKind::UartByte:
      std::snprintf(Line, sizeof Line, "uart port 0x%02X <- 0x%02X", A.Address, A.Value);
      break;
    case AccessKind::MmioRead:
    case AccessKind::MmioWrite:
      std::snprintf(Line, sizeof Line, "mmio 0x%08X %s 0x%X (%u bytes)", A.Address,
                    A.Kind == AccessKind::MmioWrite ? "<-" : "->", A.Value, unsigned(A.Size));
      break;
    case AccessKind::PciRead:
    case AccessKind::PciWrite:
      std::snprintf(Line, sizeof Line, "pci %02X:%02X.%X register 0x%03X %s 0x%X (%u bytes)",
                    A.Address >> 20, (A.Address >> 15) & 0x1F, (A.Address >> 12) & 7,
                    A.Address & 0xFFF, A.Kind == AccessKind::PciWrite ? "<-" : "->", A.Value,
                    unsigned(A.Size));
      break;
  }
  return Line;
}

}  // namespace sim
