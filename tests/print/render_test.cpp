// GUID, time and status conversions beyond the shared vectors.
#include <gtest/gtest.h>

#include "tests/print/format_harness.h"

namespace print_test {
namespace {

using format_vectors::GuidArg;
using format_vectors::SAMPLE_GUID;
using format_vectors::TimeArg;

TEST(FormatRender, StatusTableBoundaries) {
  struct Case {
    uint32_t Status;
    const char *Text;
  };
  const Case Cases[] = {
      {0, "Success"},
      {1, "Warning Unknown Glyph"},
      {4, "Warning Buffer Too Small"},  // fills its 25-byte slot
      {5, "Warning Stale Data"},
      {6, "00000006"},
      {0x7FFFFFFF, "7FFFFFFF"},
      {0x80000000u, "80000000"},  // error code 0 has no name
      {0x80000001u, "Load Error"},
      {0x80000019u, "Incompatible Version"},  // fills its 21-byte slot
      {0x8000001Du, "Reserved (29)"},
      {0x80000021u, "Compromised Data"},
      {0x80000022u, "80000022"},
      {0xFFFFFFFFu, "FFFFFFFF"},
  };
  for (const Case &C : Cases) {
    CheckRow({C.Text, "%r", {W32(C.Status)}});
  }
}

TEST(FormatRender, GuidFieldsPrintAsNumbers) {
  // Data1 to Data3 most significant digit first, Data4 in memory order,
  // zero-filled, upper case; the record may lie at any address.
  alignas(4) uint8_t Bytes[20] = {};
  const uint8_t Guid[16] = {0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0xB0, 0x00,
                            0x00, 0x0F, 0xF0, 0xab, 0xcd, 0x00, 0x01, 0xFF};
  for (int I = 0; I < 16; I++) {
    Bytes[I + 1] = Guid[I];
  }
  Arg Odd = {format_vectors::ArgKind::Guid, 0, Bytes + 1, 16};
  const Row Rows[] = {
      {"00000001-000A-00B0-000F-F0ABCD0001FF", "%g", {Odd}},
      {"  00000001", "%10.8g", {Odd}},
      {"12345678-9ABC|", "%-13.13g|", {GuidArg(SAMPLE_GUID)}},
      {"<null", "%.5g", {NullArg()}},
  };
  for (const Row &R : Rows) {
    CheckRow(R);
  }
}

TEST(FormatRender, TimeForms) {
  static constexpr uint8_t Midnight[16] = {0x00, 0x00, 1, 1, 0, 0};
  static constexpr uint8_t Largest[16] = {0xFF, 0xFF, 255, 255, 255, 255};
  const Row Rows[] = {
      {"01/01/0000  00:00", "%t", {TimeArg(Midnight)}},
      {"255/255/65535  255:255", "%t", {TimeArg(Largest)}},
      {"12/25", "%.5t", {TimeArg(format_vectors::CHRISTMAS_TIME)}},
      {"   12/25/2023  14:37", "%20t", {TimeArg(format_vectors::CHRISTMAS_TIME)}},
      {"<null time>  |", "%-13t|", {NullArg()}},
  };
  for (const Row &R : Rows) {
    CheckRow(R);
  }
}

}  // namespace
}  // namespace print_test
