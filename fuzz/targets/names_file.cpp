// Fuzzes the reader of `trail --names` files ("GUID name" lines), then shows
// a trail with the names it took.
#include <cstdint>
#include <string_view>

#include "fuzz/targets/parser_check.h"
#include "tools/trail/decode.h"
#include "tools/trail/names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  using namespace pulsetrail;
  NameTable Names;
  if (!fuzz::Accepts([&] { LoadNamesText(Names, std::string_view((const char *)Data, Size), fuzz::INPUT_NAME); })) {
    return 0;
  }
  // A trail whose every slot carries the fingerprint of the first name.
  TrailBank Bank{};
  Bank[0x98 - 0x80] = 1;
  Bank[0x99 - 0x80] = 3;
  if (!Names.ByFingerprint.empty()) {
    const TrailFingerprint &Fp = Names.ByFingerprint.begin()->first;
    for (uint8_t Start : {0xA0, 0xA8, 0xB0, 0xB8}) {
      for (int I = 0; I < 5; ++I) Bank[Start + I - 0x80] = Fp[I];
    }
  }
  const TrailReport Report = DecodeTrailBank(Bank, TrailSource::Bank256);
  (void)FormatTrailText(Report, &Names, fuzz::INPUT_NAME);
  (void)TrailJson(Report, &Names, fuzz::INPUT_NAME).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);  // as `trail --json` writes it
  return 0;
}
