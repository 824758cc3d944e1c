// Fuzzes what a dispatching run reads of its input before anything runs:
// the flash layout (volumes found, PEIMs with their dependency expressions
// and images, TE in place or PE32 loaded and relocated, maps looked for),
// and the dependency expressions evaluated against a changing set of PPIs.
// Damage in a volume's header or file list is reported, not refused: each
// such line must name the input as a refusal does.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/targets/parser_check.h"
#include "tools/emulate/depex.h"
#include "tools/emulate/flash_layout.h"

namespace {

// Every other PPI the expression asks for is "installed", so both ways of
// each PUSH are taken across inputs.
bool Installed(const pulsetrail::Guid &G) { return (G.Bytes[0] & 1) != 0; }

void CheckDepex(const std::vector<uint8_t> &Expression) {
  using namespace pulsetrail::emu;
  DepexVerdict V = EvaluateDepex(Expression, Installed);
  if (V.Result == DepexVerdict::Kind::Malformed && V.Problem.empty()) {
    fuzz::Broken("a malformed expression without a problem", "");
  }
  if (V.Result != DepexVerdict::Kind::Malformed &&
      (Expression.empty() || Expression.back() != 0x08)) {
    fuzz::Broken("an expression judged without ending in END", "");
  }
  (void)DescribeVerdict(V);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  using namespace pulsetrail::emu;
  const std::vector<uint8_t> Bytes(Data, Data + Size);
  CheckDepex(Bytes);
  fuzz::Accepts([&] {
    const FlashLayout L = LayOutFlash(Bytes, fuzz::INPUT_NAME);
    const uint64_t Lo = L.Mapped.LoadAddress, Hi = Lo + L.Mapped.Bytes.size();
    if (Hi > 0x100000000ull) fuzz::Broken("the mapping reaches past 4 GiB", "");
    // Damage in a volume is reported as a refusal would be: a line naming it.
    for (const pulsetrail::DamageRecord &D : L.Damage)
      fuzz::CheckRefusal(pulsetrail::Error(D.Line()));
    for (const FlashModule &M : L.Modules) {
      if (M.File.Depex) CheckDepex(*M.File.Depex);
      if (!M.Problem.empty()) continue;
      for (const auto &S : M.Image.Sections) {
        uint64_t Start = uint64_t(M.Image.ImageBase) + S.Rva;
        if (Start < Lo || Start + S.Size > Hi) {
          fuzz::Broken("a runnable module's section lies outside the mapping", M.File.Label());
        }
      }
      (void)SymbolAt(L, M.Image.EntryAddress());
    }
  });
  return 0;
}
