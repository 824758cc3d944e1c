// What the emulator shows back to users: addresses named from the link map.
#include <gtest/gtest.h>

#include "tools/common/error.h"
#include "tools/emulate/symbols.h"

namespace pulsetrail::emu {
namespace {

TEST(SymbolAt, NamesTheSymbolBelowWithTheOffset) {
  LoadedImage Image;
  Image.ImageBase = 0xFFF00000;
  Image.Sections = {{".text", 0x100, 0x200, false, true}};
  // Listed out of address order, so the lookup cannot rely on the list being sorted. For
  // 0xFFF0017A the RVA is 0x17A, the nearest symbol at or below it is 0x140, and the offset shown
  // is 0x3A. FormatCore loses its C++ decoration, while _ModuleEntryPoint keeps its underscore.
  Image.Symbols = {
      {"TrailDebugPrint", 0x140}, {"?FormatCore@@YAIPAU@Z", 0x180}, {"_ModuleEntryPoint", 0x100}};
  const struct {
    uint32_t Address;
    const char *Shown;
  } Cases[] = {
      {0xFFF00100, "0xFFF00100 _ModuleEntryPoint"},
      {0xFFF0017A, "0xFFF0017A TrailDebugPrint+0x3A"},
      {0xFFF00190, "0xFFF00190 FormatCore+0x10"},
      {0xFFF000F0, "0xFFF000F0"},  // the header, below every symbol
      {0xFFF00300, "0xFFF00300"},  // past the image
      {0x00001000, "0x00001000"},
  };
  for (const auto &Case : Cases) {
    EXPECT_EQ(AddressWithSymbol(Image, Case.Address), Case.Shown);
  }
  // Without symbols, even an address inside .text gives an empty name.
  Image.Symbols.clear();
  EXPECT_EQ(SymbolAt(Image, 0xFFF00140), "");
}

}  // namespace
}  // namespace pulsetrail::emu
