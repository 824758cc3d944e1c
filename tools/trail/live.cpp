// The live read through /dev/port.
#include "tools/trail/live.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/core.h>

#include "platform/cmos.h"
#include "tools/common/error.h"

namespace pulsetrail {

DevicePortIo::DevicePortIo(std::string Path) : Path_(std::move(Path)) {
  // Opened for writing as well: selecting a register is a write to the index
  // port.
  Fd_ = ::open(Path_.c_str(), O_RDWR | O_CLOEXEC);
  if (Fd_ < 0) {
    int Code = errno;
    if (Code == ENOENT) {
      throw Error(fmt::format("{}: not present, so the CMOS ports cannot be reached from here "
                              "(read a saved dump with --cmos FILE instead)",
                              Path_));
    }
    throw Error(fmt::format("{}: cannot open for port access: {}", Path_, std::strerror(Code)));
  }
}

DevicePortIo::~DevicePortIo() {
  if (Fd_ >= 0) {
    ::close(Fd_);
  }
}

void DevicePortIo::Write8(uint16_t Port, uint8_t Value) {
  if (::pwrite(Fd_, &Value, 1, Port) != 1) {
    throw FileError(Path_, Port, fmt::format("cannot write port 0x{:02X}: {}", Port, std::strerror(errno)));
  }
}

uint8_t DevicePortIo::Read8(uint16_t Port) {
  uint8_t Value = 0;
  if (::pread(Fd_, &Value, 1, Port) != 1) {
    throw FileError(Path_, Port, fmt::format("cannot read port 0x{:02X}: {}", Port, std::strerror(errno)));
  }
  return Value;
}

TrailBank ReadExtendedBank(PortIo &Ports) {
  TrailBank Bank{};
  for (size_t I = 0; I < Bank.size(); ++I) {
    Ports.Write8(CMOS_EXT_INDEX_PORT, static_cast<uint8_t>(0x80 + I));
    Bank[I] = Ports.Read8(CMOS_EXT_DATA_PORT);
  }
  return Bank;
}

TrailBank ReadSteadyBank(PortIo &Ports) {
  constexpr int PASSES = 4;
  TrailBank Previous = ReadExtendedBank(Ports);
  for (int Pass = 1; Pass < PASSES; ++Pass) {
    TrailBank Next = ReadExtendedBank(Ports);
    if (Next == Previous) {
      return Next;
    }
    Previous = Next;
  }
  throw Error(fmt::format("--live: no two of {} reads in a row of the extended CMOS registers agreed; something else "
                          "is using ports 0x72/0x73, try again",
                          PASSES));
}

TrailBank ReadLiveTrail(const std::string &Device, bool IsRoot) {
  if (!IsRoot) {
    throw Error(fmt::format("--live: reading the CMOS ports through {} needs root; run it with sudo, "
                            "or read a saved dump with --cmos FILE",
                            Device));
  }
  DevicePortIo Ports(Device);
  return ReadSteadyBank(Ports);
}

}  // namespace pulsetrail
