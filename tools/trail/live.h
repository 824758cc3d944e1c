// Reading the trail registers of the running machine. Read-only: the only
// port written is the extended bank's index port 0x72; the data port 0x73 is
// only read.
#pragma once

#include <cstdint>
#include <string>

#include "tools/trail/decode.h"

namespace pulsetrail {

// One-byte port access, as the reader needs it.
class PortIo {
 public:
  virtual ~PortIo() = default;
  virtual void Write8(uint16_t Port, uint8_t Value) = 0;
  virtual uint8_t Read8(uint16_t Port) = 0;
};

// Port access through a file in which offset = port number, as /dev/port
// offers it. Throws Error naming the file when it cannot be opened or a
// port access fails.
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

// The whole live read for `pulsetrail trail --live`: refuses with a clear
// message when not root (IsRoot false) or when Device is absent.
TrailBank ReadLiveTrail(const std::string &Device, bool IsRoot);

}  // namespace pulsetrail
