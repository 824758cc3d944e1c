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
  if (!fuzz::Accepts([&] {
        LoadNamesText(Names, std::string_view((const char *)Data, Size), fuzz::INPUT_NAME);
      })) {
    return 0;
  }
  // A trail whose slots carry the fingerprints of the first four names (in
  // the table's order), so that each of them is shown with all the modules
  // that share it; slots beyond the names the table holds stay zero, a
  // record that names nothing. (Four different fingerprints, not the first
  // one four times: a file of a few hundred names under one fingerprint
  // then costs one long listing, not four.)
  TrailBank Bank{};
  Bank[0x98 - 0x80] = 1;
  Bank[0x99 - 0x80] = 3;
  auto Next = Names.ByFingerprint.begin();
  for (uint8_t Start : {0xA0, 0xA8, 0xB0, 0xB8}) {
    if (Next == Names.ByFingerprint.end()) break;
    for (int I = 0; I < 5; ++I) Bank[Start + I - 0x80] = Next->first[I];
    ++Next;
  }
  const TrailReport Report = DecodeTrailBank(Bank, TrailSource::Bank256);
  (void)FormatTrailText(Report, &Names, fuzz::INPUT_NAME);
  (void)TrailJson(Report, &Names, fuzz::INPUT_NAME)
      .dump(2, ' ', false,
            nlohmann::json::error_handler_t::replace);  // as `trail --json` writes it
  return 0;
}
