// PE32 images as the linker writes them: the headers pulsetrail needs, read
// with every offset and size checked against the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pulsetrail {

constexpr uint16_t MACHINE_IA32 = 0x014C;
constexpr uint16_t PE32_MAGIC = 0x10B;
constexpr uint32_t DIRECTORY_IMPORT = 1;
constexpr uint32_t DIRECTORY_BASE_RELOCATION = 5;
constexpr uint32_t DIRECTORY_DEBUG = 6;

// Section characteristics pulsetrail looks at.
constexpr uint32_t SCN_CNT_CODE = 0x00000020;
constexpr uint32_t SCN_CNT_INITIALIZED_DATA = 0x00000040;
constexpr uint32_t SCN_CNT_UNINITIALIZED_DATA = 0x00000080;
constexpr uint32_t SCN_MEM_DISCARDABLE = 0x02000000;
constexpr uint32_t SCN_MEM_EXECUTE = 0x20000000;
constexpr uint32_t SCN_MEM_READ = 0x40000000;
constexpr uint32_t SCN_MEM_WRITE = 0x80000000;

// One 40-byte section header, the same in PE32 and TE files.
struct SectionHeader {
  std::string Name;  // up to 8 characters
  uint32_t VirtualSize = 0;
  uint32_t VirtualAddress = 0;
  uint32_t SizeOfRawData = 0;
  uint32_t PointerToRawData = 0;
  uint32_t Characteristics = 0;
  bool Writable() const { return (Characteristics & SCN_MEM_WRITE) != 0; }
  bool Executable() const { return (Characteristics & SCN_MEM_EXECUTE) != 0; }
};
constexpr uint32_t SECTION_HEADER_SIZE = 40;

struct DataDirectory {
  uint32_t VirtualAddress = 0;
  uint32_t Size = 0;
};

struct PeImage {
  uint32_t NtHeaderOffset = 0;  // e_lfanew
  uint16_t Machine = 0;
  uint16_t Characteristics = 0;
  uint32_t TimeDateStamp = 0;
  uint16_t SizeOfOptionalHeader = 0;
  uint32_t AddressOfEntryPoint = 0;
  uint32_t BaseOfCode = 0;
  uint32_t BaseOfData = 0;
  uint32_t ImageBase = 0;
  uint32_t SectionAlignment = 0;
  uint32_t FileAlignment = 0;
  uint32_t SizeOfImage = 0;
  uint32_t SizeOfHeaders = 0;
  uint16_t Subsystem = 0;
  uint16_t DllCharacteristics = 0;
  std::vector<DataDirectory> Directories;  // NumberOfRvaAndSizes entries
  uint32_t SectionTableOffset = 0;         // where the section headers start
  std::vector<SectionHeader> Sections;

  DataDirectory Directory(uint32_t Index) const {
    return Index < Directories.size() ? Directories[Index] : DataDirectory{};
  }
};

// True when the bytes start with "MZ".
bool LooksLikePe(const std::vector<uint8_t> &Bytes);

// Reads and checks the headers of an IA-32 PE32 image; throws FileError
// naming File, the offset and the field for anything malformed (a wrong
// signature, a header or section reaching past the end of the file).
PeImage ReadPe(const std::vector<uint8_t> &Bytes, const std::string &File);

// Reads one section header at Offset (shared by the PE and TE readers).
class ByteView;
SectionHeader ReadSectionHeader(const ByteView &View, uint64_t Offset);
void WriteSectionHeader(std::vector<uint8_t> &Out, size_t At, const SectionHeader &S);

// Human-readable section flags, e.g. "code read execute".
std::string SectionFlagsText(uint32_t Characteristics);

}  // namespace pulsetrail
