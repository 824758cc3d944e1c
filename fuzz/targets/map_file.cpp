// Fuzzes the reader of the linker's map file, which the emulator reads
// beside an image to find the module's functions.
#include <cstdint>
#include <string>

#include "tools/image/map_file.h"
#include "fuzz/targets/parser_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const std::string Text((const char *)Data, Size);
  fuzz::Accepts([&] {
    for (const auto &[Name, Rva] : pulsetrail::ReadMapFile(Text, fuzz::INPUT_NAME)) {
      if (Name.empty()) fuzz::Broken("a symbol without a name", std::to_string(Rva));
    }
  });
  return 0;
}
