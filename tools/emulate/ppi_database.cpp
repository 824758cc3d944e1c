#include "tools/emulate/ppi_database.h"

#include <algorithm>

namespace pulsetrail::emu {

namespace {

// Index into a list kept in install order.
void InsertInOrder(std::vector<size_t> &List, size_t Index) {
  List.insert(std::lower_bound(List.begin(), List.end(), Index), Index);
}

void Erase(std::vector<size_t> &List, size_t Index) {
  auto It = std::lower_bound(List.begin(), List.end(), Index);
  if (It != List.end() && *It == Index) List.erase(It);
}

}  // namespace

bool PpiDatabase::Has(const Guid &Name) const { return Locate(Name, 0) != nullptr; }

const InstalledPpi *PpiDatabase::Locate(const Guid &Name, uint32_t Instance) const {
  auto It = PpisByName.find(Name);
  if (It == PpisByName.end() || Instance >= It->second.size()) return nullptr;
  return &Ppis[It->second[Instance]];
}

bool PpiDatabase::Install(const PpiDescriptor &D, const std::string &Installer) {
  if (Full()) return false;
  size_t Index = Ppis.size();
  Ppis.push_back({D, Installer, false});
  PpisByName[D.Name].push_back(Index);
  PpisByAddress[D.Address].push_back(Index);
  return true;
}

bool PpiDatabase::Reinstall(uint32_t OldAddress, const PpiDescriptor &New,
                            const std::string &Installer) {
  auto It = PpisByAddress.find(OldAddress);
  if (It == PpisByAddress.end() || It->second.empty()) return false;
  size_t Index = It->second.front();
  InstalledPpi &P = Ppis[Index];
  Erase(PpisByName[P.Descriptor.Name], Index);
  Erase(It->second, Index);
  P = {New, Installer, true};
  InsertInOrder(PpisByName[New.Name], Index);
  InsertInOrder(PpisByAddress[New.Address], Index);
  return true;
}

void PpiDatabase::Relocate(const std::function<void(PpiDescriptor &, bool)> &Edit) {
  PpisByAddress.clear();
  for (size_t I = 0; I < Ppis.size(); ++I) {
    Edit(Ppis[I].Descriptor, false);
    PpisByAddress[Ppis[I].Descriptor.Address].push_back(I);
  }
  for (Notification &N : Notifies) Edit(N.Descriptor, true);
}

bool PpiDatabase::Register(const PpiDescriptor &Notify, const std::string &Registrant) {
  if (NotificationsFull()) return false;
  NotifiesByName[Notify.Name].push_back(Notifies.size());
  Notifies.push_back({Notify, Registrant});
  return true;
}

std::vector<Notification> PpiDatabase::NotificationsFor(const Guid &Name, uint32_t Types) const {
  std::vector<Notification> Out;
  auto It = NotifiesByName.find(Name);
  if (It == NotifiesByName.end()) return Out;
  for (size_t I : It->second) {
    const Notification &N = Notifies[I];
    if ((N.Descriptor.Flags & Types) != 0) Out.push_back(N);
  }
  return Out;
}

}  // namespace pulsetrail::emu
