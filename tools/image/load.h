// What other tools need from pulsetrail's image files:
//  - LoadImage, LoadFlashFile: the TE image to run, where it lies and where
//    it runs in place, its entry point, sections and symbols (for the
//    emulator);
//  - ListFirmwareFiles: every file of a volume or a lone FFS file, with its
//    name GUID and user-interface name (for the trail reader).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/image/map_file.h"

namespace pulsetrail {

struct ImageSection {
  std::string Name;  // ".text", ".rdata", ...
  uint32_t Rva = 0;
  uint32_t Size = 0;      // bytes it spans in memory (the larger of VirtualSize and SizeOfRawData)
  bool Writable = false;  // false: read-only
  bool Executable = false;
};

// A TE image ready to run: its bytes, where they lie and where the image was
// rebased to run in place, its entry point, sections and symbols. Addresses
// are those of the 32-bit space it runs in.
struct LoadedImage {
  std::string Path;            // the file it came from, for messages
  std::vector<uint8_t> Bytes;  // the whole TE image, header first
  uint32_t LoadAddress = 0;    // where Bytes[0] lies
  uint32_t PackedAddress = 0;  // where the TE header must lie to run in place
  uint32_t ImageBase = 0;      // address = ImageBase + RVA
  uint32_t EntryRva = 0;
  std::vector<ImageSection> Sections;
  SymbolTable Symbols;  // name -> RVA, from the link map; empty if none
  std::string MapPath;  // the map file read, or "" when there was none
  // Why it cannot run where it lies: its image base there is off its
  // section alignment ("" when it is not).
  std::string OffAlignment;

  uint32_t EntryAddress() const { return ImageBase + EntryRva; }
  bool InPlace() const { return LoadAddress == PackedAddress; }
};

// Loads a TE image, an FFS file (its TE section) or a firmware volume (the
// first valid file with a TE section), with the link map MapPathFor(Path)
// when it exists. Throws Error / FileError with file, offset and field on
// malformed input, and Error for an image that does not fit 4 GiB.
LoadedImage LoadImage(const std::string &Path);
// The same from bytes already read; Name is used in messages and to find the
// map file (pass "" for none).
LoadedImage LoadImage(const std::vector<uint8_t> &Bytes, const std::string &Name);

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
struct FlashLoaded {
  LoadedImage Image;      // LoadAddress: where it sits in the flash as mapped
  std::string FileLabel;  // "image: file GUID (name) at offset 0x..", for messages
};

// The TE image of a file of a flash image or volume (name GUID or UI name;
// pulsetrail's own name GUID when File is ""), as it sits. Symbols come from
// MapPath, or when that is "" from the map beside the image if there is
// one. Throws Error when the file is missing, has no TE, or lies in
// decompressed data, and when File is "" and the image holds no pulsetrail
// module (naming the PEIMs it holds, for --file).
FlashLoaded LoadFlashFile(const FlashImage &Flash, const std::string &File,
                          const std::string &MapPath);

}  // namespace pulsetrail
