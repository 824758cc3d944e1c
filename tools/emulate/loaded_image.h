// What the emulator needs to know about an image to run it: its bytes as they
// sit in flash, where they sit, how RVAs map to addresses, which sections may
// be written or executed, and the RVAs of the functions it calls.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pulsetrail::emu {

struct ImageSection {
  std::string Name;
  uint32_t Rva = 0;
  uint32_t Size = 0;  // in memory
  bool Writable = false;
  bool Executable = false;
};

struct LoadedImage {
  std::string Path;            // for messages
  std::vector<uint8_t> Bytes;  // TE image bytes, header first
  uint32_t LoadAddress = 0;    // where Bytes[0] lies in the address space
  uint32_t PackedAddress = 0;  // where it was packed to run in place
  uint32_t ImageBase = 0;      // address = ImageBase + RVA
  uint32_t EntryRva = 0;
  std::vector<ImageSection> Sections;
  std::map<std::string, uint32_t> Symbols;  // name -> RVA, from the link map

  uint32_t EntryAddress() const { return ImageBase + EntryRva; }
};

}  // namespace pulsetrail::emu
