// The emulated machine's memory as the PEI services see it: reads and
// writes by address that fail, rather than throw, on memory the platform
// does not have or (for writes) on memory the code may not write.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pulsetrail::emu {

class GuestMemory {
 public:
  virtual ~GuestMemory() = default;
  virtual bool Read(uint32_t Address, void *Out, uint32_t Size) = 0;
  // False when any byte is unmapped or not writable by the code (flash,
  // the services page).
  virtual bool Write(uint32_t Address, const void *Data, uint32_t Size) = 0;
  // "the stack", "section .text of hello", ... for messages.
  virtual std::string Where(uint32_t Address) = 0;

  std::optional<uint32_t> Read32(uint32_t Address) {
    uint32_t V;
    if (!Read(Address, &V, 4)) return std::nullopt;
    return V;
  }
  std::optional<std::vector<uint8_t>> Bytes(uint32_t Address, uint32_t Size) {
    std::vector<uint8_t> Out(Size);
    if (Size != 0 && !Read(Address, Out.data(), Size)) return std::nullopt;
    return Out;
  }
  bool Write32(uint32_t Address, uint32_t V) { return Write(Address, &V, 4); }
  bool Write64(uint32_t Address, uint64_t V) { return Write(Address, &V, 8); }
};

// Plain regions of host memory, for tests and for tools that build guest
// structures before a machine exists.
class RegionMemory : public GuestMemory {
 public:
  struct Region {
    std::vector<uint8_t> Bytes;
    bool Writable = true;
    std::string Name;
  };
  void Add(uint32_t Base, uint32_t Size, bool Writable, const std::string &Name) {
    Regions[Base] = Region{std::vector<uint8_t>(Size, 0), Writable, Name};
  }
  bool Read(uint32_t Address, void *Out, uint32_t Size) override {
    Region *R = Find(Address, Size);
    if (!R) return false;
    std::memcpy(Out, R->Bytes.data() + (Address - Base(Address)), Size);
    return true;
  }
  bool Write(uint32_t Address, const void *Data, uint32_t Size) override {
    Region *R = Find(Address, Size);
    if (!R || !R->Writable) return false;
    std::memcpy(R->Bytes.data() + (Address - Base(Address)), Data, Size);
    return true;
  }
  std::string Where(uint32_t Address) override {
    Region *R = Find(Address, 1);
    return R ? R->Name : "unmapped memory";
  }
  // Host access regardless of Writable, for setting up read-only contents.
  void Load(uint32_t Address, const std::vector<uint8_t> &Data) {
    Region *R = Find(Address, static_cast<uint32_t>(Data.size()));
    if (R && !Data.empty())
      std::memcpy(R->Bytes.data() + (Address - Base(Address)), Data.data(), Data.size());
  }

 private:
  uint32_t Base(uint32_t Address) { return std::prev(Regions.upper_bound(Address))->first; }
  Region *Find(uint32_t Address, uint32_t Size) {
    auto It = Regions.upper_bound(Address);
    if (It == Regions.begin()) return nullptr;
    --It;
    uint64_t End = uint64_t(It->first) + It->second.Bytes.size();
    if (uint64_t(Address) + Size > End) return nullptr;
    return &It->second;
  }
  std::map<uint32_t, Region> Regions;
};

}  // namespace pulsetrail::emu
