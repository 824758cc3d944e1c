// The memory map of the emulated platform: where the image is mapped and
// which of its sections may be written or run, the platform's fixed places
// (the stack, the call arena, the services page, the processor tables, the
// pad register page) and the RAM ranges a run adds. It is also the memory
// as the services see it: writes only where the code may write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/devices.h"
#include "tools/emulate/guest_memory.h"
#include "tools/emulate/loaded_image.h"

struct uc_struct;

namespace pulsetrail::emu {

// Fixed places of the platform. The image must not overlap them.
constexpr uint32_t CAR_BASE = 0xFEF00000;  // cache-as-RAM: the stack
constexpr uint32_t CAR_SIZE = 0x10000;
constexpr uint32_t STACK_TOP = CAR_BASE + CAR_SIZE;
constexpr uint32_t STACK_PATTERN = 0x5AA5F00Du;
constexpr uint32_t ARENA_BASE = 0xFEF20000;  // arguments and buffers of calls
constexpr uint32_t ARENA_SIZE = 0x10000;
constexpr uint32_t HOST_PAGE = 0xFEF40000;  // services table, pointer, traps
// The processor's tables, in writable memory as a PEI core keeps them: the
// GDT with flat code and data segments, and an IDT whose base - 4 holds
// the services pointer.
constexpr uint32_t TABLES_PAGE = 0xFEF10000;
constexpr uint32_t GDT_BASE = TABLES_PAGE;
constexpr uint32_t IDT_BASE = TABLES_PAGE + 0x800;
constexpr uint32_t IDT_VECTORS = 256;
constexpr uint16_t FLAT_DATA_SELECTOR = 0x08;
constexpr uint16_t FLAT_CODE_SELECTOR = 0x10;
constexpr uint32_t PAD_CFG_ADDRESS = sim::PAD_CFG_ADDRESS;
constexpr uint32_t PAD_PAGE = PAD_CFG_ADDRESS & ~0xFFFu;

// The most address space an image may span, from the lower of its header
// and its base to the end of its last section. A PEI module that runs from
// flash is tens of KiB; the bound keeps a hostile section size from making
// the emulator allocate gigabytes.
constexpr uint64_t MAX_IMAGE_SPAN = 16u << 20;
// RAM beyond the stack: a dispatching run's pre-memory heap, and the ranges
// a user names. Logged ranges report every access to the memory observer.
struct RamRegion {
  uint32_t Base = 0;
  uint32_t Size = 0;
  std::string Name;
  bool Logged = false;
};

// Throws Error naming the image and the section that reaches beyond
// MAX_IMAGE_SPAN (or past 4 GiB). Nothing of the span is allocated first.
void CheckImageSpan(const LoadedImage &Image);

class MemoryMap : public GuestMemory {
 public:
  // Throws pulsetrail::Error when the image spans too much (CheckImageSpan),
  // does not fit below 4 GiB, or when it or a RAM range overlaps the fixed
  // places or each other. Nothing is mapped yet.
  MemoryMap(const LoadedImage &Image, const std::vector<RamRegion> &Ram);

  // Maps every region into the engine and loads the image; the map reads and
  // writes through that engine from then on.
  void MapInto(uc_struct *Engine);

  const LoadedImage &Image() const { return Img; }
  const std::vector<RamRegion> &Ram() const { return Ranges; }
  // The image's mapping, whole pages; Hi may be 4 GiB.
  uint64_t ImageLo() const { return Lo; }
  uint64_t ImageHi() const { return Hi; }
  bool InImage(uint32_t Address) const { return Address >= Lo && Address < Hi; }

  const RamRegion *RamAt(uint32_t Address, uint32_t Size) const;
  // Where the code may write: the stack, the arena, RAM, writable sections.
  bool CodeMayWrite(uint32_t Address, uint32_t Size) const;
  // The section Address lies in, or null (checked for every instruction).
  const ImageSection *SectionAt(uint32_t Address) const {
    const uint32_t Rva = Address - Img.ImageBase;
    for (const auto &Sec : Img.Sections) {
      if (Rva >= Sec.Rva && Rva < Sec.Rva + Sec.Size) return &Sec;
    }
    return nullptr;
  }
  bool WritableSection(uint32_t Address) const {
    const ImageSection *Sec = SectionAt(Address);
    return Sec && Sec->Writable;
  }
  bool ExecutableSection(uint32_t Address) const {
    if (!InImage(Address)) return false;
    const ImageSection *Sec = SectionAt(Address);
    return Sec && Sec->Executable;
  }
  std::string Describe(uint32_t Address) const;

  // A module's image copied into RAM (a PEIM shadowed into permanent
  // memory), whose executable sections run as code; the copy Address lies
  // in, or null.
  void AddCode(const LoadedImage &Copy) { Copies.push_back(Copy); }
  const LoadedImage *CopyAt(uint32_t Address) const {
    for (const LoadedImage &C : Copies) {
      if (Address >= C.LoadAddress && Address - C.LoadAddress < C.Bytes.size()) return &C;
    }
    return nullptr;
  }
  static const ImageSection *SectionOf(const LoadedImage &I, uint32_t Address) {
    const uint32_t Rva = Address - I.ImageBase;
    for (const ImageSection &Sec : I.Sections) {
      if (Rva >= Sec.Rva && Rva - Sec.Rva < Sec.Size) return &Sec;
    }
    return nullptr;
  }

  // The host copy of the image's mapping (no call into the engine), kept in
  // step with the writes that go through the map and with patches.
  const uint8_t *ImageCopyAt(uint32_t Address) const { return &Copy[Address - Lo]; }
  // The instruction at Eip from that copy, or "" outside the image.
  std::string ImageInstruction(uint32_t Eip) const;
  // Replaces bytes of the image in memory and in the copy; throws Error
  // outside the image.
  void Patch(uint32_t Address, const std::vector<uint8_t> &Bytes);

  bool Read(uint32_t Address, void *Out, uint32_t Size) override;
  bool Write(uint32_t Address, const void *Data, uint32_t Size) override;
  std::string Where(uint32_t Address) override { return Describe(Address); }

 private:
  LoadedImage Img;
  std::vector<RamRegion> Ranges;
  uint64_t Lo = 0, Hi = 0;
  std::vector<uint8_t> Copy;
  std::vector<LoadedImage> Copies;  // images copied into RAM that run there (AddCode)
  uc_struct *Uc = nullptr;
};

}  // namespace pulsetrail::emu
