// A hand-made image for tests of the emulated platform itself: a page with a
// read-only code section and a writable data section, code given as bytes;
// in memory for the machine, or as the bytes of a TE file for the program.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/emulate/loaded_image.h"

namespace pulsetrail::emu::testing {

constexpr uint32_t TINY_BASE = 0xFFF00000;
constexpr uint32_t TINY_CODE_RVA = 0x100;
constexpr uint32_t TINY_DATA_RVA = 0x800;
constexpr uint32_t TINY_CODE = TINY_BASE + TINY_CODE_RVA;
constexpr uint32_t TINY_DATA = TINY_BASE + TINY_DATA_RVA;

inline LoadedImage TinyImage(const std::vector<uint8_t> &Code) {
  LoadedImage I;
  I.Path = "tiny";
  I.Bytes.assign(0x1000, 0);
  std::copy(Code.begin(), Code.end(), I.Bytes.begin() + TINY_CODE_RVA);
  I.LoadAddress = TINY_BASE;
  I.ImageBase = TINY_BASE;
  I.EntryRva = TINY_CODE_RVA;
  I.Sections = {{".text", TINY_CODE_RVA, 0x700, false, true},
                {".data", TINY_DATA_RVA, 0x800, true, false}};
  return I;
}

// The same page as a TE file: the 40-byte header and two section headers at
// its start (StrippedSize 40, so file offset = RVA), the code at
// TINY_CODE_RVA, based at Base. DataSize is the data section's size in
// memory, which need not be present in the file.
inline std::vector<uint8_t> TinyTe(const std::vector<uint8_t> &Code, uint32_t DataSize = 0x800,
                                   uint32_t Base = TINY_BASE) {
  std::vector<uint8_t> F(0x1000, 0);
  auto Put = [&](size_t At, uint64_t V, int Bytes) {
    for (int I = 0; I < Bytes; ++I) F[At + I] = static_cast<uint8_t>(V >> (8 * I));
  };
  Put(0, 0x5A56, 2);  // "VZ"
  Put(2, 0x014C, 2);  // IA-32
  Put(4, 2, 1);       // sections
  Put(6, 40, 2);      // StrippedSize
  Put(8, TINY_CODE_RVA, 4);
  Put(12, TINY_CODE_RVA, 4);
  Put(16, Base, 8);
  struct Section {
    const char *Name;
    uint32_t Rva, VirtualSize, RawSize, Characteristics;
  } const Sections[] = {{".text", TINY_CODE_RVA, 0x700, 0x700, 0x60000020},
                        {".data", TINY_DATA_RVA, DataSize, 0x800, 0xC0000040}};
  size_t At = 40;
  for (const Section &S : Sections) {
    for (int I = 0; S.Name[I]; ++I) F[At + I] = static_cast<uint8_t>(S.Name[I]);
    Put(At + 8, S.VirtualSize, 4);
    Put(At + 12, S.Rva, 4);
    Put(At + 16, S.RawSize, 4);
    Put(At + 20, S.Rva, 4);  // PointerToRawData, as the PE had it
    Put(At + 36, S.Characteristics, 4);
    At += 40;
  }
  std::copy(Code.begin(), Code.end(), F.begin() + TINY_CODE_RVA);
  return F;
}

// Little-endian bytes of a 32-bit value, for building instructions.
inline std::vector<uint8_t> Le32(uint32_t V) {
  return {uint8_t(V), uint8_t(V >> 8), uint8_t(V >> 16), uint8_t(V >> 24)};
}

inline std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> Parts) {
  std::vector<uint8_t> Out;
  for (const auto &P : Parts) Out.insert(Out.end(), P.begin(), P.end());
  return Out;
}

}  // namespace pulsetrail::emu::testing
