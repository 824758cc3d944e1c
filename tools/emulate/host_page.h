// Layout of the host page (HOST_PAGE): the services pointer, the table it
// points at, the CPU I/O and PCI configuration PPIs the table points at,
// one trap per service, per PPI function and per IDT gate, and the
// addresses calls and notify callbacks return to. Every byte that is not
// one of these is HLT.
#pragma once

#include <cstdint>

#include "tools/emulate/memory_map.h"
#include "tools/emulate/pei_services.h"

namespace pulsetrail::emu {

constexpr uint32_t SERVICES_POINTER = HOST_PAGE + 0x000;
constexpr uint32_t SERVICES_TABLE = HOST_PAGE + 0x100;
constexpr uint32_t SERVICE_TRAPS = HOST_PAGE + 0x800;
constexpr uint32_t SERVICE_COUNT = PEI_SERVICE_COUNT;
constexpr uint32_t RETURN_TRAP = HOST_PAGE + 0xF00;
// Where a notify callback the services run returns to.
constexpr uint32_t CALLBACK_RETURN_TRAP = HOST_PAGE + 0xF10;
// The CPU I/O PPI and the PCI configuration PPI the table points at: their
// function pointers, each to a trap of its own.
constexpr uint32_t CPU_IO_PPI = HOST_PAGE + 0x200;
constexpr uint32_t CPU_IO_FUNCTIONS = 20;
constexpr uint32_t PCI_CFG_PPI = HOST_PAGE + 0x280;
constexpr uint32_t PCI_CFG_FUNCTIONS = 3;
constexpr uint32_t CPU_IO_TRAPS = HOST_PAGE + 0x880;
constexpr uint32_t PCI_CFG_TRAPS = CPU_IO_TRAPS + 4 * CPU_IO_FUNCTIONS;
static_assert(SERVICE_TRAPS + 4 * SERVICE_COUNT <= CPU_IO_TRAPS, "service traps before the PPIs'");
static_assert(PCI_CFG_TRAPS + 4 * PCI_CFG_FUNCTIONS <= HOST_PAGE + 0xA00, "traps before the gates");
// What the IDT's gates point at, one trap per vector.
constexpr uint32_t GATE_TRAPS = HOST_PAGE + 0xA00;
constexpr uint32_t GATE_TRAP_STRIDE = 4;
static_assert(GATE_TRAPS + GATE_TRAP_STRIDE * IDT_VECTORS <= RETURN_TRAP,
              "gate traps before the returns");

}  // namespace pulsetrail::emu
