// Encoding and decoding of the LZMA-compressed GUID-defined section: its data is an LZMA
// stream in the "alone" form (13-byte header: properties, dictionary size,
// uncompressed size), decoded with liblzma.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pulsetrail {

// The section GUID that names this kind of compression.
extern const char *const LZMA_SECTION_GUID_TEXT;

// Decodes Size bytes at Data. Throws Error with the reason (a header that
// states more than Limit bytes, a damaged stream, a size that disagrees with
// the header) without a file name; the caller says where the data was.
std::vector<uint8_t> DecompressLzma(const uint8_t *Data, size_t Size, uint64_t Limit);

// Encodes In in the same form (the uncompressed size stated in the header).
std::vector<uint8_t> CompressLzma(const std::vector<uint8_t> &In);

}  // namespace pulsetrail
