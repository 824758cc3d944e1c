// Bounds-checked little-endian access to the bytes of an input file. Every
// read names the field it wants, so a short or damaged file is reported as
// "file: offset 0x..: <field> ..." instead of being read past its end.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tools/common/error.h"

namespace pulsetrail {

// A read-only view of part of a file. Offsets given to the reads are
// relative to the view; errors name the offset in the whole file.
class ByteView {
 public:
  ByteView(const uint8_t *Data, size_t Size, std::string File, uint64_t FileOffset = 0)
      : Data_(Data), Size_(Size), File_(std::move(File)), Base_(FileOffset) {}
  ByteView(const std::vector<uint8_t> &Bytes, std::string File)
      : ByteView(Bytes.data(), Bytes.size(), std::move(File), 0) {}

  size_t Size() const { return Size_; }
  const uint8_t *Data() const { return Data_; }
  const std::string &File() const { return File_; }
  uint64_t FileOffset(uint64_t Offset) const { return Base_ + Offset; }

  // Throws "<field>: needs N bytes, the file has M left" when [Offset,
  // Offset + Length) is not inside the view.
  void Require(uint64_t Offset, uint64_t Length, const std::string &Field) const;
  bool Contains(uint64_t Offset, uint64_t Length) const {
    return Offset <= Size_ && Length <= Size_ - Offset;
  }

  uint8_t U8(uint64_t Offset, const std::string &Field) const;
  uint16_t U16(uint64_t Offset, const std::string &Field) const;
  uint32_t U24(uint64_t Offset, const std::string &Field) const;
  uint32_t U32(uint64_t Offset, const std::string &Field) const;
  uint64_t U64(uint64_t Offset, const std::string &Field) const;

  // A sub-view of [Offset, Offset + Length), checked.
  ByteView Sub(uint64_t Offset, uint64_t Length, const std::string &Field) const;

  // An error at Offset of this view.
  Error Fail(uint64_t Offset, const std::string &What) const {
    return FileError(File_, Base_ + Offset, What);
  }

 private:
  const uint8_t *Data_;
  size_t Size_;
  std::string File_;
  uint64_t Base_;
};

// Little-endian stores into a byte buffer the caller has sized.
inline void Put16(std::vector<uint8_t> &B, size_t At, uint16_t V) {
  B[At] = uint8_t(V);
  B[At + 1] = uint8_t(V >> 8);
}
inline void Put24(std::vector<uint8_t> &B, size_t At, uint32_t V) {
  B[At] = uint8_t(V);
  B[At + 1] = uint8_t(V >> 8);
  B[At + 2] = uint8_t(V >> 16);
}
inline void Put32(std::vector<uint8_t> &B, size_t At, uint32_t V) {
  for (int I = 0; I < 4; ++I) B[At + I] = uint8_t(V >> (8 * I));
}
inline void Put64(std::vector<uint8_t> &B, size_t At, uint64_t V) {
  for (int I = 0; I < 8; ++I) B[At + I] = uint8_t(V >> (8 * I));
}
inline uint32_t Get32(const std::vector<uint8_t> &B, size_t At) {
  return uint32_t(B[At]) | uint32_t(B[At + 1]) << 8 | uint32_t(B[At + 2]) << 16 |
         uint32_t(B[At + 3]) << 24;
}

inline uint64_t Get64(const std::vector<uint8_t> &B, size_t At) {
  return uint64_t(Get32(B, At)) | uint64_t(Get32(B, At + 4)) << 32;
}

// The integrity sums of the formats: bytes added modulo 256 (FFS headers
// and data), little-endian 16-bit words added modulo 65536 (volume headers).
inline uint8_t Sum8(const uint8_t *P, size_t N) {
  uint8_t S = 0;
  for (size_t I = 0; I < N; ++I) S = uint8_t(S + P[I]);
  return S;
}
inline uint16_t Sum16(const uint8_t *P, size_t Bytes) {
  uint16_t S = 0;
  for (size_t I = 0; I + 1 < Bytes; I += 2) S = uint16_t(S + (P[I] | P[I + 1] << 8));
  return S;
}

inline uint64_t AlignUp(uint64_t Value, uint64_t Alignment) {
  return (Value + Alignment - 1) / Alignment * Alignment;
}

}  // namespace pulsetrail
