// A hand-made image for tests of the emulated platform itself: a page with a
// read-only code section and a writable data section, code given as bytes.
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
