// The CMOS banks' port protocol.
#include "sim/cmos.h"

#include <algorithm>
#include <cstdio>

namespace sim {

// Translates between register accesses and port accesses. The builders pair an index write with
// its data access, and CmosOps reverses that over a log by tracking the selected register.
// WrittenRegisters reduces those operations to a sorted set, the order RegisterRanges needs to
// join neighbours.
std::string ToString(const PortAccess &A) {
  char Line[48];
  std::snprintf(Line, sizeof Line, "%s 0x%02X %s 0x%02X", A.Write ? "out" : "in ", A.Port,
                A.Write ? "<-" : "->", A.Value);
  return Line;
}

std::array<PortAccess, 2> ExtendedWrite(uint8_t Reg, uint8_t Value) {
  return {PortAccess{true, EXT_INDEX_PORT, Reg}, PortAccess{true, EXT_DATA_PORT, Value}};
}

std::array<PortAccess, 2> ExtendedRead(uint8_t Reg, uint8_t Value) {
  return {PortAccess{true, EXT_INDEX_PORT, Reg}, PortAccess{false, EXT_DATA_PORT, Value}};
}

std::array<PortAccess, 2> RtcRead(uint8_t Reg, uint8_t Value) {
  return {PortAccess{true, RTC_INDEX_PORT, Reg}, PortAccess{false, RTC_DATA_PORT, Value}};
}

std::vector<PortAccess> PortAccesses(const std::vector<Access> &Log) {
  std::vector<PortAccess> Out;
  for (const Access &A : Log) {
    if (A.Kind == AccessKind::PortWrite || A.Kind == AccessKind::PortRead) {
      // A folded run stays one entry, as Count is not consulted.
      Out.push_back({A.Kind == AccessKind::PortWrite, static_cast<uint16_t>(A.Address),
                     static_cast<uint8_t>(A.Value)});
    }
  }
  return Out;
}

std::vector<CmosOp> CmosOps(const std::vector<Access> &Log) {
  std::vector<CmosOp> Ops;
  // The index outlives a data access: selecting 0xA0 and then writing twice gives two operations
  // on 0xA0. Data before any index write is put on register 0.
  uint8_t Index = 0;
  for (const Access &A : Log) {
    const bool Write = A.Kind == AccessKind::PortWrite, Read = A.Kind == AccessKind::PortRead;
    if (Write && A.Address == EXT_INDEX_PORT) Index = static_cast<uint8_t>(A.Value);
    if ((Write || Read) && A.Address == EXT_DATA_PORT) {
      Ops.push_back(CmosOp{Write, Index, static_cast<uint8_t>(A.Value)});
    }
  }
  return Ops;
}

std::vector<uint8_t> WrittenRegisters(const std::vector<Access> &Log) {
  std::array<bool, 256> Seen{};
  for (const CmosOp &Op : CmosOps(Log)) {
    if (Op.Write) Seen[Op.Reg] = true;
  }
  std::vector<uint8_t> Out;
  // The counter is wider than a byte, since a uint8_t would wrap from 255 to 0 and never end the
  // loop.
  for (unsigned R = 0; R < Seen.size(); ++R) {
    if (Seen[R]) Out.push_back(static_cast<uint8_t>(R));
  }
  return Out;
}

std::string RegisterRanges(const std::vector<uint8_t> &Sorted) {
  std::string Out;
  char Part[16];
  for (size_t I = 0; I < Sorted.size();) {
    // J moves to the last register of the consecutive run starting at I: 0x99, 0xA0, 0xA1 gives
    // "0x99 0xA0-0xA1". The sum is an int, so 0xFF + 1 matches no register.
    size_t J = I;
    while (J + 1 < Sorted.size() && Sorted[J + 1] == Sorted[J] + 1) ++J;
    if (I == J) {
      std::snprintf(Part, sizeof Part, "0x%02X", Sorted[I]);
    } else {
      std::snprintf(Part, sizeof Part, "0x%02X-0x%02X", Sorted[I], Sorted[J]);
    }
    Out += Out.empty() ? "" : " ";
    Out += Part;
    I = J + 1;
  }
  return Out;
}

}  // namespace sim
