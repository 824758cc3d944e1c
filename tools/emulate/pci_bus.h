// PCI configuration space of a dispatching run: the devices the user names,
// each at a bus/device/function with a configuration space read from a file
// (256 or 4096 bytes) or one that only logs what is done to it, reached
// through the configuration ports (0xCF8 address, 0xCFC-0xCFF data) and
// through the PCI configuration PPI alike. A function nobody named reads as
// all ones, as an empty slot does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pulsetrail::emu {

constexpr uint16_t PCI_CONFIG_ADDRESS_PORT = 0xCF8;
constexpr uint16_t PCI_CONFIG_DATA_PORT = 0xCFC;
constexpr uint32_t PCI_CONFIG_SIZE = 256;
constexpr uint32_t PCI_EXPRESS_CONFIG_SIZE = 4096;

struct PciDeviceSpec {
  uint8_t Bus = 0, Device = 0, Function = 0;
  bool LogOnly = false;         // no configuration space: reads give all ones
  std::vector<uint8_t> Config;  // 256 or 4096 bytes unless LogOnly
  std::string Source;           // the file, for messages
};

// A location as bus:device.function is written: "00:1F.0".
std::string PciLocationText(uint32_t Bdf);
constexpr uint32_t PciBdf(uint32_t Bus, uint32_t Device, uint32_t Function) {
  return Bus << 8 | Device << 3 | Function;
}

// One configuration access to a named function.
struct PciAccess {
  bool Write = false;
  uint32_t Bdf = 0;
  uint32_t Register = 0;
  uint8_t Size = 0;
  uint32_t Value = 0;
};

class PciBus {
 public:
  // Throws Error when two specs name one function or a space has neither
  // size.
  explicit PciBus(std::vector<PciDeviceSpec> Devices);

  // A configuration access of 1, 2 or 4 bytes; Register within the space
  // (past 255 only for a 4096-byte one: otherwise all ones, writes
  // dropped). Writes change the space, except the identity at 0-3.
  uint32_t Read(uint32_t Bdf, uint32_t Register, int Size);
  void Write(uint32_t Bdf, uint32_t Register, int Size, uint32_t Value);

  // The configuration ports; empty / false for any other port.
  std::optional<uint32_t> PortIn(uint16_t Port, int Size);
  bool PortOut(uint16_t Port, int Size, uint32_t Value);

  // The accesses to named functions, in order (the caller drains them
  // into the run's device log).
  std::vector<PciAccess> Accesses;

 private:
  PciDeviceSpec *Find(uint32_t Bdf);
  std::vector<PciDeviceSpec> Devices;
  uint32_t Address = 0;  // the last value written to 0xCF8
};

}  // namespace pulsetrail::emu
