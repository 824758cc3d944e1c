#include "tools/image/lzma.h"

#include <lzma.h>

#include <cstdlib>

#include <fmt/core.h>

#include "tools/common/error.h"

namespace pulsetrail {

const char *const LZMA_SECTION_GUID_TEXT = "EE4E5898-3914-4259-9D6E-DC7BD79403CF";

namespace {
constexpr size_t ALONE_HEADER_SIZE = 13;

const char *LzmaReason(lzma_ret R) {
  switch (R) {
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_MEMLIMIT_ERROR: return "the dictionary needs more memory than allowed";
    case LZMA_FORMAT_ERROR: return "not an LZMA stream (bad properties byte)";
    case LZMA_OPTIONS_ERROR: return "unsupported LZMA properties";
    case LZMA_DATA_ERROR: return "the compressed data is damaged";
    case LZMA_BUF_ERROR: return "the compressed data ends early";
    default: return "the decoder failed";
  }
}
}  // namespace

std::vector<uint8_t> DecompressLzma(const uint8_t *Data, size_t Size, uint64_t Limit) {
  if (Size < ALONE_HEADER_SIZE) {
    throw Error(fmt::format("LZMA header: needs 13 bytes, the data has {}", Size));
  }
  uint64_t Stated = 0;
  for (int I = 7; I >= 0; --I) Stated = Stated << 8 | Data[5 + I];
  // All ones means "size unknown, end marker present"; the firmware form
  // always states it.
  if (Stated == UINT64_MAX) throw Error("LZMA header: the uncompressed size is not stated");
  if (Stated > Limit) {
    throw Error(
        fmt::format("LZMA header: states 0x{:X} uncompressed bytes, more than the 0x{:X} allowed",
                    Stated, Limit));
  }
  // The header's five property bytes: lc/lp/pb and the dictionary size.
  lzma_filter Filters[2] = {{LZMA_FILTER_LZMA1EXT, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_properties_decode(&Filters[0], nullptr, Data, 5) != LZMA_OK) {
    throw Error(fmt::format("LZMA: {}", LzmaReason(LZMA_FORMAT_ERROR)));
  }
  auto *Options = static_cast<lzma_options_lzma *>(Filters[0].options);
  // No match reaches further back than the output's start, so a dictionary
  // the size of the output decodes the same as any larger one: a header
  // stating 8 MiB (or 4 GiB) for a section of a few KiB costs a few KiB.
  const uint64_t Needed = Stated < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : Stated;
  if (Options->dict_size > Needed) Options->dict_size = static_cast<uint32_t>(Needed);
  // As the header says: the stated size, with or without an end marker
  // after it (one before it is damage).
  Options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  Options->ext_size_low = static_cast<uint32_t>(Stated);
  Options->ext_size_high = static_cast<uint32_t>(Stated >> 32);
  lzma_stream S = LZMA_STREAM_INIT;
  const lzma_ret Started = lzma_raw_decoder(&S, Filters);
  free(Options);
  if (Started != LZMA_OK) throw Error(fmt::format("LZMA: {}", LzmaReason(Started)));
  std::vector<uint8_t> Out(static_cast<size_t>(Stated));
  S.next_in = Data + ALONE_HEADER_SIZE;
  S.avail_in = Size - ALONE_HEADER_SIZE;
  S.next_out = Out.data();
  S.avail_out = Out.size();
  lzma_ret R = lzma_code(&S, LZMA_FINISH);
  size_t Produced = Out.size() - S.avail_out;
  lzma_end(&S);
  if (R != LZMA_STREAM_END && !(R == LZMA_OK && Produced == Out.size())) {
    if (R == LZMA_OK || R == LZMA_BUF_ERROR) {
      throw Error(fmt::format("LZMA data: ends after 0x{:X} of the 0x{:X} bytes its header states",
                              Produced, Stated));
    }
    throw Error(fmt::format("LZMA data: {} (after 0x{:X} of 0x{:X} bytes)", LzmaReason(R), Produced,
                            Stated));
  }
  return Out;
}

}  // namespace pulsetrail

namespace pulsetrail {

std::vector<uint8_t> CompressLzma(const std::vector<uint8_t> &In) {
  lzma_options_lzma Options;
  if (lzma_lzma_preset(&Options, 6)) throw Error("LZMA: the encoder's preset is not available");
  lzma_stream S = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&S, &Options) != LZMA_OK) throw Error("LZMA: the encoder did not start");
  std::vector<uint8_t> Out(In.size() + In.size() / 2 + 4096);
  S.next_in = In.data();
  S.avail_in = In.size();
  S.next_out = Out.data();
  S.avail_out = Out.size();
  const lzma_ret R = lzma_code(&S, LZMA_FINISH);
  Out.resize(Out.size() - S.avail_out);
  lzma_end(&S);
  if (R != LZMA_STREAM_END) throw Error(fmt::format("LZMA: {}", LzmaReason(R)));
  // The encoder writes "size unknown"; the firmware form states the size.
  for (int I = 0; I < 8; ++I) Out[5 + I] = uint8_t(uint64_t(In.size()) >> (8 * I));
  return Out;
}

}  // namespace pulsetrail
