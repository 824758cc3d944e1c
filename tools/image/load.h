// What other tools need from pulsetrail's image files, in two calls:
//  - LoadRunnableImage: the TE image to run, where it runs in place, its
//    entry point, sections and symbols (for the emulator);
//  - ListFirmwareFiles: every file of a volume or a lone FFS file, with its
//    name GUID and user-interface name (for the trail reader).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/image/map_file.h"

namespace pulsetrail {

struct RunnableSection {
  std::string Name;  // ".text", ".rdata", ...
  uint32_t Rva = 0;
  uint32_t Size = 0;      // VirtualSize: bytes the section spans in memory
  uint32_t FileSize = 0;  // SizeOfRawData: bytes present in the image
  uint32_t Characteristics = 0;
  bool Executable = false;
  bool Writable = false;  // false: read-only
};

struct RunnableImage {
  std::string Source;            // the file it came from
  std::vector<uint8_t> TeBytes;  // the whole TE image, header first
  // Where the TE header sits when the image runs in place: TE byte k is at
  // HeaderAddress + k, and RVA r at ImageBase + r.
  uint64_t HeaderAddress = 0;
  uint64_t ImageBase = 0;  // = HeaderAddress + 40 - StrippedSize
  uint32_t StrippedSize = 0;
  uint32_t EntryRva = 0;
  uint32_t ImageSpan = 0;  // bytes from ImageBase to the end of the last section
  std::vector<RunnableSection> Sections;
  SymbolTable Symbols;  // from the .map beside the file; empty if none
  std::string MapPath;  // the map file read, or "" when there was none

  // RVA of a symbol by its C name ("_ModuleEntryPoint", "TrailDebugPrint",
  // "FormatVariadic", "FormatToBuffer"); throws Error naming the map file
  // when it is not there.
  uint32_t SymbolRva(const std::string &Name) const;
  uint64_t SymbolAddress(const std::string &Name) const { return ImageBase + SymbolRva(Name); }
};

// Loads a TE image, an FFS file (its TE section) or a firmware volume (the
// first file with a TE section). The map file is MapPathFor(Path), read when
// it exists. Throws Error / FileError with file, offset and field on
// malformed input.
RunnableImage LoadRunnableImage(const std::string &Path);
// The same from bytes already read; Name is used in messages and to find the
// map file (pass "" for none).
RunnableImage LoadRunnableImage(const std::vector<uint8_t> &Bytes, const std::string &Name);

struct FirmwareFileEntry {
  std::array<uint8_t, 16> NameBytes{};  // the GUID as stored
  std::string NameText;                 // "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"
  std::string UiName;                   // "" when the file has no UI section
  uint8_t Type = 0;
  uint64_t Offset = 0;  // of the file header in Bytes
  uint32_t Size = 0;    // whole file
};

// Every file of a firmware volume or flash image, nested volumes included
// (a nested volume's files after the file holding it), or the one file when
// Bytes is a lone FFS file (pad files included, in order). A volume at the
// start and a lone file are read strictly: FileError (naming Name) on
// malformed input. Offset is in the bytes the file sits in (the decoded
// data for a file inside a compressed section).
std::vector<FirmwareFileEntry> ListFirmwareFiles(const std::vector<uint8_t> &Bytes,
                                                 const std::string &Name);

struct FlashImage;
struct FlashRunnable {
  RunnableImage Image;    // HeaderAddress: where the TE was rebased to run
  uint64_t SitsAt = 0;    // where its header sits in the flash as mapped
  std::string FileLabel;  // "image: file GUID (name) at offset 0x..", for messages
  bool InPlace() const { return SitsAt == Image.HeaderAddress; }
};

// The TE image of a file of a flash image or volume (name GUID or UI name;
// pulsetrail's own name GUID when File is ""), as it sits. Symbols come from
// MapPath, or when that is "" from the map beside the image if there is
// one. Throws Error when the file is missing, has no TE, or lies in
// decompressed data.
FlashRunnable LoadRunnableFromFlash(const FlashImage &Flash, const std::string &File,
                                    const std::string &MapPath);

}  // namespace pulsetrail
