/*
 * Keeps installed PPIs and registered notifications in two vectors whose order is the order of
 * arrival, which lookups by GUID rely on.
 */
#include "tools/emulate/ppi_database.h"

namespace pulsetrail::emu {

bool PpiDatabase::Has(const Guid &Name) const { return Locate(Name, 0) != nullptr; }

const InstalledPpi *PpiDatabase::Locate(const Guid &Name, uint32_t Instance) const {
  for (const InstalledPpi &P : Ppis) {
    // Instance counts down on a GUID match alone, so Instance 1 skips the first match and returns
    // the second.
    if (P.Descriptor.Name == Name && Instance-- == 0) return &P;
  }
  return nullptr;
}

void PpiDatabase::Install(const PpiDescriptor &D, const std::string &Installer) {
  Ppis.push_back({D, Installer, false});
}

bool PpiDatabase::Reinstall(uint32_t OldAddress, const PpiDescriptor &New,
                            const std::string &Installer) {
  for (InstalledPpi &P : Ppis) {
    if (P.Descriptor.Address == OldAddress) {
      // Overwriting in place keeps the PPI's instance number; from now on it is found by New's
      // descriptor address.
      P = {New, Installer, true};
      return true;
    }
  }
  return false;
}

void PpiDatabase::Register(const PpiDescriptor &Notify, const std::string &Registrant) {
  Notifies.push_back({Notify, Registrant});
}

std::vector<Notification> PpiDatabase::NotificationsFor(const Guid &Name, uint32_t Types) const {
  std::vector<Notification> Out;
  for (const Notification &N : Notifies) {
    if (N.Descriptor.Name == Name && (N.Descriptor.Flags & Types) != 0) Out.push_back(N);
  }
  return Out;
}

}  // namespace pulsetrail::emu
