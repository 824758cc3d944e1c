// Reading the trail registers of the running machine, read-only: through the
// kernel's CMOS driver where it offers the upper bank, otherwise through
// /dev/port, where the only port written is the extended bank's index port
// 0x72 and the data port 0x73 is only read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/common/error.h"
#include "tools/trail/decode.h"

namespace pulsetrail {

// One-byte port access, as the reader needs it.
class PortIo {
 public:
  virtual ~PortIo() = default;
  virtual void Write8(uint16_t Port, uint8_t Value) = 0;
  virtual uint8_t Read8(uint16_t Port) = 0;
};

// Why a port device could not be opened: the message, and errno for the
// caller to tell a refusal by the kernel from a missing device.
class PortOpenError : public Error {
 public:
  PortOpenError(const std::string &What, int Code) : Error(What), Code(Code) {}
  int Code;
};

// The PortOpenError for a port device that open() refused with errno Code.
PortOpenError PortOpenFailure(const std::string &Path, int Code);

// Port access through a file in which offset = port number, as /dev/port
// offers it. Throws PortOpenError when it cannot be opened, Error naming the
// file when a port access fails.
class DevicePortIo : public PortIo {
 public:
  explicit DevicePortIo(std::string Path);
  ~DevicePortIo() override;
  DevicePortIo(const DevicePortIo &) = delete;
  DevicePortIo &operator=(const DevicePortIo &) = delete;
  void Write8(uint16_t Port, uint8_t Value) override;
  uint8_t Read8(uint16_t Port) override;

 private:
  std::string Path_;
  int Fd_ = -1;
};

// Reads registers 0x80-0xFF of the extended bank, in that order: the trail
// and what surrounds it, as a 128-byte dump holds them.
TrailBank ReadExtendedBank(PortIo &Ports);

// Reads the bank until two passes in a row agree, so that a register
// changed by someone else between the index write and the data read (the
// firmware's own code may use the same ports) is not taken as the trail.
// Throws Error when four passes never agree.
TrailBank ReadSteadyBank(PortIo &Ports);

// The kernel's CMOS driver (rtc-cmos) shows the CMOS as a file whose offset
// 0 is register 14, the first register after the clock's own; it reaches
// register 0xFF only when the driver handles the upper bank, in 242 bytes.
inline constexpr unsigned CMOS_DRIVER_FIRST_REGISTER = 14;
inline constexpr size_t CMOS_DRIVER_UPPER_SIZE = 0x100 - CMOS_DRIVER_FIRST_REGISTER;

// Where the live read looks. The defaults are the machine's own files; the
// tests point them at stand-ins.
struct LiveSources {
  // The driver's files, newest layout first.
  std::vector<std::string> DriverFiles = {"/sys/bus/nvmem/devices/cmos_nvram0/nvmem",
                                          "/sys/class/rtc/rtc0/device/nvram"};
  std::string PortDevice = "/dev/port";
  // Opens PortDevice (null: DevicePortIo); lets a test stand in for a
  // kernel that refuses it.
  std::function<std::unique_ptr<PortIo>(const std::string &)> OpenPorts;
};

// The registers read, and how.
struct LiveTrail {
  TrailBank Bank{};
  TrailLiveRead Read;
};

// Reads registers 0x80-0xFF from a driver file (offset = register - 14).
// Returns an empty string and fills Bank on success, else why the file
// cannot serve (absent, unreadable, or too short for the upper bank).
std::string ReadDriverBank(const std::string &Path, TrailBank &Bank);

// The whole live read for `pulsetrail trail --live`: the driver when one of
// its files reaches the upper bank, /dev/port otherwise (root only). Throws
// Error saying why neither way works.
LiveTrail ReadLiveTrail(const LiveSources &Sources, bool IsRoot);

// The report of a live read, saying which way was used and why not the other.
TrailReport DecodeLiveTrail(const LiveTrail &Live);

}  // namespace pulsetrail
