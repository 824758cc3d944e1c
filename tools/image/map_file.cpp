/*
 * Reads a linker map's text into a table from symbol name to RVA. One pass over the lines first
 * needs the preferred load address, then takes symbols while inside a symbol list; the list
 * headings switch that state on and the "entry" line switches it off. Addresses in the map are
 * absolute, so the load address must come before the first symbol.
 */
#include "tools/image/map_file.h"

#include <filesystem>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/core.h>

#include "tools/common/error.h"

namespace pulsetrail {

namespace {
std::vector<std::string> Words(const std::string &Line) {
  std::istringstream In(Line);
  std::vector<std::string> Out;
  for (std::string W; In >> W;) Out.push_back(W);
  return Out;
}

// Takes bare digits without a 0x prefix. The limit of 16 digits is 64 bits, so the shift can't
// push a digit out. Value may be partly written when the result is false.
bool ParseHex(const std::string &Text, uint64_t &Value) {
  if (Text.empty() || Text.size() > 16) return false;
  Value = 0;
  for (char C : Text) {
    int D = (C >= '0' && C <= '9')   ? C - '0'
            : (C >= 'a' && C <= 'f') ? C - 'a' + 10
            : (C >= 'A' && C <= 'F') ? C - 'A' + 10
                                     : -1;
    if (D < 0) return false;
    Value = Value << 4 | uint64_t(D);
  }
  return true;
}
}  // namespace

SymbolTable ReadMapFile(const std::string &Text, const std::string &File) {
  SymbolTable Symbols;
  std::optional<uint64_t> LoadAddress;
  bool InSymbols = false;
  size_t LineStart = 0;
  while (LineStart < Text.size()) {
    size_t End = Text.find('\n', LineStart);
    if (End == std::string::npos) End = Text.size();
    std::string Line = Text.substr(LineStart, End - LineStart);
    // Kept before LineStart moves on, so that errors point at the start of the offending line.
    uint64_t Offset = LineStart;
    LineStart = End + 1;
    std::vector<std::string> W = Words(Line);
    if (W.empty()) continue;
    if (Line.find("Preferred load address is") != std::string::npos) {
      uint64_t V;
      if (!ParseHex(W.back(), V))
        throw FileError(File, Offset, "preferred load address: expected a hexadecimal number");
      LoadAddress = V;
      continue;
    }
    if (Line.find("Publics by Value") != std::string::npos ||
        (W[0] == "Static" && W.size() > 1 && W[1] == "symbols")) {
      InSymbols = true;
      continue;
    }
    if (W[0] == "entry") {
      InSymbols = false;
      continue;
    }
    if (!InSymbols) continue;
    // "0001:00000148  __ModuleEntryPoint  0000000000400368  entry.obj"
    if (W.size() < 3 || W[0].size() != 13 || W[0][4] != ':') {
      throw FileError(File, Offset, "symbol line: expected \"section:offset name address object\"");
    }
    uint64_t Address;
    if (!ParseHex(W[2], Address))
      throw FileError(File, Offset,
                      fmt::format("symbol {}: address {} is not hexadecimal", W[1], W[2]));
    if (!LoadAddress)
      throw FileError(File, Offset, "symbol line before the preferred load address");
    if (Address < *LoadAddress) continue;  // absolute symbols, outside the image
    std::string Name = W[1];
    if (Name.size() > 1 && Name[0] == '_') Name.erase(0, 1);
    // With load address 0x400000, address 0x400368 is stored as 0x368. emplace keeps the first
    // entry when a name occurs again.
    Symbols.emplace(Name, uint32_t(Address - *LoadAddress));
  }
  if (!LoadAddress) throw FileError(File, 0, "map file: no \"Preferred load address\" line");
  return Symbols;
}

std::string MapPathFor(const std::string &ImagePath) {
  // Only the last extension is replaced: "a.b.efi" gives "a.b.map", and a name without one gains
  // ".map".
  return std::filesystem::path(ImagePath).replace_extension(".map").string();
}

}  // namespace pulsetrail
