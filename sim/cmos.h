// The CMOS banks' port protocol, both ways: the port accesses one register
// access takes (an index write, then the data access), and the register
// accesses a list of port accesses amounts to.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/access.h"

namespace sim {

// Standard bank (RTC and its 128 bytes) and extended bank (256 bytes).
constexpr uint16_t RTC_INDEX_PORT = 0x70;
constexpr uint16_t RTC_DATA_PORT = 0x71;
constexpr uint16_t EXT_INDEX_PORT = 0x72;
constexpr uint16_t EXT_DATA_PORT = 0x73;

// One port access, as a test expects it.
struct PortAccess {
  bool Write;
  uint16_t Port;
  uint8_t Value;
  bool operator==(const PortAccess &O) const {
    return Write == O.Write && Port == O.Port && Value == O.Value;
  }
};
std::string ToString(const PortAccess &A);

// The two port accesses of one register access.
std::array<PortAccess, 2> ExtendedWrite(uint8_t Reg, uint8_t Value);
std::array<PortAccess, 2> ExtendedRead(uint8_t Reg, uint8_t Value);
std::array<PortAccess, 2> RtcRead(uint8_t Reg, uint8_t Value);

// The port reads and writes of a log, in order; everything else left out.
std::vector<PortAccess> PortAccesses(const std::vector<Access> &Log);

// Register-level view of the extended bank's traffic: every data access on
// the data port, with the register the last index write selected.
struct CmosOp {
  bool Write;
  uint8_t Reg;
  uint8_t Value;
  bool operator==(const CmosOp &O) const {
    return Write == O.Write && Reg == O.Reg && Value == O.Value;
  }
};
std::vector<CmosOp> CmosOps(const std::vector<Access> &Log);

// Which extended registers the log wrote, each once, in register order.
std::vector<uint8_t> WrittenRegisters(const std::vector<Access> &Log);
// The same as ranges, "0x99 0xA0-0xA7"; "" when none.
std::string RegisterRanges(const std::vector<uint8_t> &Sorted);

}  // namespace sim
