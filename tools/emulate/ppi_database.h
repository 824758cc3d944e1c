// The PPIs installed during a PEI phase and the notifications registered on
// them, as the PEI core keeps them: in install order, each with the
// descriptor the module handed over (its address in guest memory) and the
// module that installed it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/guid.h"

namespace pulsetrail::emu {

// Descriptor flags.
constexpr uint32_t PPI_FLAG_NOTIFY_CALLBACK = 0x00000020;
constexpr uint32_t PPI_FLAG_NOTIFY_DISPATCH = 0x00000040;
constexpr uint32_t PPI_FLAG_NOTIFY_TYPES = PPI_FLAG_NOTIFY_CALLBACK | PPI_FLAG_NOTIFY_DISPATCH;
constexpr uint32_t PPI_FLAG_PPI = 0x00000010;
constexpr uint32_t PPI_FLAG_TERMINATE_LIST = 0x80000000;

// One EFI_PEI_PPI_DESCRIPTOR or EFI_PEI_NOTIFY_DESCRIPTOR as read from guest
// memory: {Flags, Guid pointer, Ppi or Notify pointer}, 12 bytes on IA-32.
struct PpiDescriptor {
  uint32_t Address = 0;  // of the descriptor
  uint32_t Flags = 0;
  Guid Name;
  uint32_t Pointer = 0;  // the interface, or the notify function
};
constexpr uint32_t PPI_DESCRIPTOR_SIZE = 12;

struct InstalledPpi {
  PpiDescriptor Descriptor;
  std::string Installer;  // module name
  bool Reinstalled = false;
};

struct Notification {
  PpiDescriptor Descriptor;
  std::string Registrant;
};

// The most PPIs, and the most notifications, a phase holds; past them an
// install or registration is refused with EFI_OUT_OF_RESOURCES, as by a
// core whose tables are full.
constexpr size_t PPI_LIMIT = 10'000;
constexpr size_t NOTIFICATION_LIMIT = 10'000;

// Lookups go through an index by GUID (and by descriptor address for a
// reinstall), so each costs log n, not a scan of everything installed.
class PpiDatabase {
 public:
  bool Has(const Guid &Name) const;
  // The Instance-th installed PPI of that name (0 first).
  const InstalledPpi *Locate(const Guid &Name, uint32_t Instance) const;
  // False, and nothing installed, when PPI_LIMIT PPIs are.
  bool Install(const PpiDescriptor &D, const std::string &Installer);
  // Replaces the PPI installed with the descriptor at OldAddress; false when
  // none was.
  bool Reinstall(uint32_t OldAddress, const PpiDescriptor &New, const std::string &Installer);
  // False, and nothing registered, when NOTIFICATION_LIMIT notifications are.
  bool Register(const PpiDescriptor &Notify, const std::string &Registrant);
  bool Full() const { return Ppis.size() >= PPI_LIMIT; }
  bool NotificationsFull() const { return Notifies.size() >= NOTIFICATION_LIMIT; }

  // Notifications of any of Types whose GUID is Name, in registration order.
  std::vector<Notification> NotificationsFor(const Guid &Name, uint32_t Types) const;

  // The core moved data the entries point at: Edit may change each entry's
  // descriptor address and pointer (PPIs first, then notifications, each in
  // install order); the index by address follows. Names stay.
  void Relocate(const std::function<void(PpiDescriptor &, bool Notification)> &Edit);

  const std::vector<InstalledPpi> &Installed() const { return Ppis; }
  const std::vector<Notification> &Notifications() const { return Notifies; }

 private:
  struct GuidOrder {
    bool operator()(const Guid &A, const Guid &B) const { return A.Bytes < B.Bytes; }
  };
  std::vector<InstalledPpi> Ppis;
  std::vector<Notification> Notifies;
  // Indices into Ppis and Notifies, each list in install order.
  std::map<Guid, std::vector<size_t>, GuidOrder> PpisByName;
  std::map<uint32_t, std::vector<size_t>> PpisByAddress;
  std::map<Guid, std::vector<size_t>, GuidOrder> NotifiesByName;
};

}  // namespace pulsetrail::emu
