// Fuzzes the compiler of dependency expressions written as text (pack
// --depex, volume create's depex=): whatever compiles decodes cleanly and
// prints as text that compiles to the same bytes; everything else is
// refused with a message.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/image/depex.h"
#include "fuzz/targets/parser_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  using namespace pulsetrail;
  const std::string Text((const char *)Data, Size);
  for (DepexKind Kind : {DepexKind::Pei, DepexKind::Dxe}) {
    std::vector<uint8_t> Code;
    try {
      Code = CompileDepex(Text, Kind);
    } catch (const Error &E) {
      if (std::string(E.what()).empty()) fuzz::Broken("empty message", Text);
      continue;
    }
    const DecodedDepex D = DecodeDepex(Code, Kind);
    if (!D.Ok()) fuzz::Broken("compiled code does not decode", D.Problem->What);
    const std::string Printed = DepexText(D);
    if (CompileDepex(Printed, Kind) != Code)
      fuzz::Broken("printed text compiles otherwise", Printed);
  }
  return 0;
}
