/*
 * Integers are assembled byte by byte, so the result does not depend on the host's byte order or
 * alignment. Each read calls Require before it touches Data_, and a failed check throws the error
 * that Fail builds.
 */
#include "tools/image/bytes.h"

#include <fmt/core.h>

namespace pulsetrail {

void ByteView::Require(uint64_t Offset, uint64_t Length, const std::string &Field) const {
  if (Contains(Offset, Length)) return;
  // An Offset past the end would wrap the unsigned subtraction, so it counts as 0 left: in a
  // 10-byte view offset 8 leaves 2, offset 12 leaves 0.
  uint64_t Left = Offset < Size_ ? Size_ - Offset : 0;
  throw Fail(Offset, fmt::format("{}: needs {} byte{}, {} left (truncated or size out of range)",
                                 Field, Length, Length == 1 ? "" : "s", Left));
}

uint8_t ByteView::U8(uint64_t Offset, const std::string &Field) const {
  Require(Offset, 1, Field);
  return Data_[Offset];
}

uint16_t ByteView::U16(uint64_t Offset, const std::string &Field) const {
  Require(Offset, 2, Field);
  return uint16_t(Data_[Offset] | Data_[Offset + 1] << 8);
}

uint32_t ByteView::U24(uint64_t Offset, const std::string &Field) const {
  Require(Offset, 3, Field);
  return uint32_t(Data_[Offset]) | uint32_t(Data_[Offset + 1]) << 8 |
         uint32_t(Data_[Offset + 2]) << 16;
}

uint32_t ByteView::U32(uint64_t Offset, const std::string &Field) const {
  Require(Offset, 4, Field);
  uint32_t V = 0;
  for (int I = 3; I >= 0; --I) V = V << 8 | Data_[Offset + I];
  return V;
}

uint64_t ByteView::U64(uint64_t Offset, const std::string &Field) const {
  Require(Offset, 8, Field);
  uint64_t V = 0;
  for (int I = 7; I >= 0; --I) V = V << 8 | Data_[Offset + I];
  return V;
}

ByteView ByteView::Sub(uint64_t Offset, uint64_t Length, const std::string &Field) const {
  Require(Offset, Length, Field);
  // The sub-view points into the same bytes and does not own them.
  return ByteView(Data_ + Offset, Length, File_, Base_ + Offset);
}

}  // namespace pulsetrail
