// Volumes a module makes known to the core by installing the FV-info PPI
// (EFI_PEI_FIRMWARE_VOLUME_INFO_PPI, or its second form, which adds the
// authentication status): the core's own callback on those PPIs. Each
// announcement is checked where it stands in guest memory (the PPI
// readable, a file system the core reads, the volume's bytes mapped, its
// header sound with its checksum and within the size the PPI gives); a
// volume already known is processed once, and every other refusal is kept
// with its reason for the report. The modules of an accepted volume are
// loaded into pages of the HOB list, as a core loads an image that does not
// run where it lies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/guid.h"
#include "tools/emulate/flash_layout.h"
#include "tools/emulate/guest_memory.h"
#include "tools/emulate/pei_services.h"

namespace pulsetrail::emu {

// The most volumes modules may announce in one phase, the largest one the
// core reads, and the most refusals kept (those past it are counted).
constexpr size_t ANNOUNCED_VOLUME_LIMIT = 32;
constexpr uint32_t ANNOUNCED_VOLUME_MAX_BYTES = 16u << 20;
constexpr size_t VOLUME_REFUSAL_LIMIT = 64;
// The most bytes of announced volumes the core reads in one phase, those
// it refuses included: a module announcing large volumes over and over
// costs no more than this.
constexpr uint64_t ANNOUNCED_BYTES_LIMIT = 64u << 20;

// A volume a module announced and the core accepted.
struct AnnouncedVolume {
  std::string Module;  // the module that installed the PPI
  uint32_t Ppi = 0;    // the PPI's address
  bool Info2 = false;  // the second form
  uint32_t AuthenticationStatus = 0;
  uint32_t Base = 0;    // FvInfo
  uint32_t Size = 0;    // FvInfoSize
  uint64_t Length = 0;  // the header's FvLength
  Guid Format;
  std::optional<Guid> FvName;  // from its extended header
  std::vector<uint8_t> Bytes;  // the volume as it stood when announced
  size_t Step = 0;             // dispatch steps begun when it was announced
};

// An announcement the core did not take, or took as a repeat.
struct VolumeRefusal {
  std::string Module;
  uint32_t Ppi = 0;
  uint32_t Base = 0, Size = 0;  // as the PPI gave them (0 when it could not be read)
  bool Repeat = false;          // the volume was already known: processed once
  std::string Reason;
  uint64_t Times = 1;  // the same announcement, one after another, kept once
};

class VolumeAnnouncements {
 public:
  // Reads the FV-info PPIs modules installed since the last look, in
  // install order (the core's own are skipped). An accepted volume joins
  // Phase.Volumes at once, so that FfsFindNextVolume finds it, and waits
  // in Taken() for its modules to be laid out. Step is stored with it.
  void Look(PeiPhase &Phase, GuestMemory &Memory, size_t Step);
  // The same for the descriptor at Descriptor, which a module reinstalled.
  void LookAtReinstalled(PeiPhase &Phase, GuestMemory &Memory, uint32_t Descriptor, size_t Step);
  // The volumes accepted since the last call.
  std::vector<AnnouncedVolume> Taken();
  const std::vector<VolumeRefusal> &Refusals() const { return Refused; }
  uint64_t RefusalsLeftOut() const { return LeftOut; }

 private:
  void Consider(PeiPhase &Phase, GuestMemory &Memory, const InstalledPpi &P, size_t Step);
  void Refuse(VolumeRefusal R);
  size_t Seen = 0;      // PPIs of the database looked at
  size_t Accepted = 0;  // volumes accepted so far
  uint64_t BytesRead = 0;
  std::vector<AnnouncedVolume> Waiting;
  std::vector<VolumeRefusal> Refused;
  uint64_t LeftOut = 0;
};

// A volume inside an FV-image file of an announced volume, or of a volume
// inside one: a plain one where it lies, a decoded one (LZMA) written into
// pages of the HOB list; with the FV-info record the core installs for it
// once its file is processed, in pool memory.
struct InnerVolume {
  std::optional<size_t> Parent;  // index among these; none: the announced volume
  PeimFile ImageFile;            // the FV-image file: name, address, depex
  bool Lzma = false;
  uint32_t Base = 0;
  uint64_t Length = 0;
  Guid Format;
  std::optional<Guid> FvName;
  std::vector<uint8_t> Bytes;
  uint32_t FvInfo = 0;
  std::string Problem;  // why it cannot be announced ("" when it can)
};

// The volumes in V's FV-image files, breadth first, within the image
// library's caps on nesting and decoded bytes and at most
// ANNOUNCED_VOLUME_LIMIT of them.
std::vector<InnerVolume> PlaceInnerVolumes(const AnnouncedVolume &V, PeiPhase &Phase,
                                           GuestMemory &Memory);

// The modules of the volume whose Bytes lie at Base, each loaded into pages
// allocated from the HOB list and relocated there (Problem set when it could
// not be), their maps looked for beside MapFolderOf. Volume is their index
// into the layout's Reached; Name names the volume in messages. Damage in
// the volume goes to Damage.
std::vector<FlashModule> LoadAnnouncedModules(const std::vector<uint8_t> &Bytes, uint32_t Base,
                                              const std::string &Name, size_t Volume,
                                              const std::string &MapFolderOf, PeiPhase &Phase,
                                              GuestMemory &Memory,
                                              std::vector<DamageRecord> &Damage);

}  // namespace pulsetrail::emu
