#include "tools/emulate/pci_bus.h"

#include <cstring>

#include <fmt/core.h>

#include "tools/common/error.h"

namespace pulsetrail::emu {

namespace {

constexpr uint32_t CONFIG_ENABLE = 0x80000000u;
constexpr uint32_t IDENTITY_BYTES = 4;  // vendor and device ID: read-only

uint32_t AllOnes(int Size) { return Size >= 4 ? 0xFFFFFFFFu : (1u << (8 * Size)) - 1; }

}  // namespace

std::string PciLocationText(uint32_t Bdf) {
  return fmt::format("{:02X}:{:02X}.{}", Bdf >> 8, (Bdf >> 3) & 0x1F, Bdf & 7);
}

PciBus::PciBus(std::vector<PciDeviceSpec> D) : Devices(std::move(D)) {
  for (size_t I = 0; I < Devices.size(); ++I) {
    const PciDeviceSpec &S = Devices[I];
    const uint32_t Bdf = PciBdf(S.Bus, S.Device, S.Function);
    if (!S.LogOnly && S.Config.size() != PCI_CONFIG_SIZE &&
        S.Config.size() != PCI_EXPRESS_CONFIG_SIZE) {
      throw Error(fmt::format("{}: {} bytes; a configuration space is {} or {} bytes", S.Source,
                              S.Config.size(), PCI_CONFIG_SIZE, PCI_EXPRESS_CONFIG_SIZE));
    }
    for (size_t J = 0; J < I; ++J) {
      const PciDeviceSpec &O = Devices[J];
      if (PciBdf(O.Bus, O.Device, O.Function) == Bdf) {
        throw Error(fmt::format("PCI function {} is named twice", PciLocationText(Bdf)));
      }
    }
  }
}

PciDeviceSpec *PciBus::Find(uint32_t Bdf) {
  for (PciDeviceSpec &S : Devices) {
    if (PciBdf(S.Bus, S.Device, S.Function) == Bdf) return &S;
  }
  return nullptr;
}

uint32_t PciBus::Read(uint32_t Bdf, uint32_t Register, int Size) {
  PciDeviceSpec *D = Find(Bdf);
  if (!D) return AllOnes(Size);
  uint32_t V = AllOnes(Size);
  if (!D->LogOnly && uint64_t(Register) + Size <= D->Config.size()) {
    V = 0;
    std::memcpy(&V, &D->Config[Register], Size);
  }
  Accesses.push_back({false, Bdf, Register, uint8_t(Size), V});
  return V;
}

void PciBus::Write(uint32_t Bdf, uint32_t Register, int Size, uint32_t Value) {
  PciDeviceSpec *D = Find(Bdf);
  if (!D) return;
  Accesses.push_back({true, Bdf, Register, uint8_t(Size), Value});
  if (D->LogOnly || uint64_t(Register) + Size > D->Config.size()) return;
  for (int I = 0; I < Size; ++I) {
    if (Register + I >= IDENTITY_BYTES) D->Config[Register + I] = uint8_t(Value >> (8 * I));
  }
}

std::optional<uint32_t> PciBus::PortIn(uint16_t Port, int Size) {
  if (Port == PCI_CONFIG_ADDRESS_PORT && Size == 4) return Address;
  if (Port < PCI_CONFIG_DATA_PORT || Port + Size > PCI_CONFIG_DATA_PORT + 4) return std::nullopt;
  // With the enable bit clear the data port reaches no configuration space.
  if ((Address & CONFIG_ENABLE) == 0) return AllOnes(Size);
  return Read((Address >> 8) & 0xFFFF, (Address & 0xFC) + (Port - PCI_CONFIG_DATA_PORT), Size);
}

bool PciBus::PortOut(uint16_t Port, int Size, uint32_t Value) {
  if (Port == PCI_CONFIG_ADDRESS_PORT && Size == 4) {
    Address = Value & 0x80FFFFFCu;
    return true;
  }
  if (Port < PCI_CONFIG_DATA_PORT || Port + Size > PCI_CONFIG_DATA_PORT + 4) return false;
  if (Address & CONFIG_ENABLE) {
    Write((Address >> 8) & 0xFFFF, (Address & 0xFC) + (Port - PCI_CONFIG_DATA_PORT), Size, Value);
  }
  return true;
}

}  // namespace pulsetrail::emu
