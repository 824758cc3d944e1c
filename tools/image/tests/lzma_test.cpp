// The LZMA section's decoder: what the header's size and dictionary fields
// make of a stream, and how damage is told apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/common/error.h"
#include "tools/image/lzma.h"

namespace pulsetrail {
namespace {

std::vector<uint8_t> Text(size_t Size) {
  std::vector<uint8_t> Bytes(Size);
  for (size_t I = 0; I < Size; ++I) Bytes[I] = uint8_t("pulsetrail "[I % 11] + I / 997);
  return Bytes;
}

void SetDictionary(std::vector<uint8_t> &Stream, uint32_t Size) {
  for (int I = 0; I < 4; ++I) Stream[1 + I] = uint8_t(Size >> (8 * I));
}

void SetStated(std::vector<uint8_t> &Stream, uint64_t Size) {
  for (int I = 0; I < 8; ++I) Stream[5 + I] = uint8_t(Size >> (8 * I));
}

std::string Refusal(const std::vector<uint8_t> &Stream) {
  try {
    DecompressLzma(Stream.data(), Stream.size(), 1u << 20);
  } catch (const Error &E) {
    return E.what();
  }
  return "";
}

TEST(Lzma, AnyStatedDictionaryDecodesTheSameBytes) {
  const std::vector<uint8_t> Plain = Text(20000);
  // The encoder states 8 MiB; the decoder needs no more than the output,
  // so a header stating the smallest or 4 GiB (past any memory limit the
  // decoder could be given) decodes alike.
  for (uint32_t Dictionary : {0u, 4096u, 8u << 20, 0xFFFFFFFFu}) {
    std::vector<uint8_t> Stream = CompressLzma(Plain);
    if (Dictionary != 0) SetDictionary(Stream, Dictionary);
    EXPECT_EQ(DecompressLzma(Stream.data(), Stream.size(), 1u << 20), Plain) << Dictionary;
  }
}

TEST(Lzma, SizeAndDamageRefusedWithTheReason) {
  const std::vector<uint8_t> Plain = Text(5000);
  const std::vector<uint8_t> Good = CompressLzma(Plain);
  struct Case {
    const char *What;
    std::vector<uint8_t> Stream;
    const char *Says;
  };
  std::vector<Case> Cases;
  Cases.push_back({"header cut", {Good.begin(), Good.begin() + 12}, "needs 13 bytes"});
  Cases.push_back({"stream cut", {Good.begin(), Good.begin() + Good.size() / 2}, "ends after"});
  std::vector<uint8_t> Bad = Good;
  Bad[0] = 225;  // lc/lp/pb past 8/4/4
  Cases.push_back({"properties byte", Bad, "bad properties byte"});
  Bad = Good;
  SetStated(Bad, Plain.size() + 10);  // the end marker comes before it
  Cases.push_back({"end marker early", Bad, "damaged"});
  Bad = Good;
  SetStated(Bad, Plain.size() - 10);  // data goes on past it
  Cases.push_back({"data past the stated size", Bad, "damaged"});
  Bad = Good;
  SetStated(Bad, 2u << 20);
  Cases.push_back({"stated past the limit", Bad, "more than the 0x100000 allowed"});
  Bad = Good;
  SetStated(Bad, UINT64_MAX);
  Cases.push_back({"size not stated", Bad, "not stated"});
  for (const Case &C : Cases) {
    const std::string M = Refusal(C.Stream);
    EXPECT_NE(M.find(C.Says), std::string::npos) << C.What << ": " << M;
  }
}

}  // namespace
}  // namespace pulsetrail
