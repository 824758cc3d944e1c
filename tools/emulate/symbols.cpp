#include "tools/emulate/symbols.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/core.h>
#include <llvm/Demangle/Demangle.h>

namespace pulsetrail::emu {

namespace {

// LLVM's undecorated name, "`anonymous namespace'" as MSVC spells it.
std::string Undecorated(const std::string &Name) {
  if (Name.empty() || Name[0] != '?') return Name;
  int Status = 0;
  const auto Flags = llvm::MSDemangleFlags(
      llvm::MSDF_NoAccessSpecifier | llvm::MSDF_NoCallingConvention | llvm::MSDF_NoReturnType |
      llvm::MSDF_NoMemberType | llvm::MSDF_NoVariableType);
  char *Out = llvm::microsoftDemangle(Name.c_str(), nullptr, nullptr, nullptr, &Status, Flags);
  std::string Result = Out != nullptr && Status == 0 ? Out : Name;
  std::free(Out);
  return Result;
}

// As GDB and the Itanium demanglers spell it.
std::string GdbSpelling(std::string Name) {
  const std::string Anonymous = "`anonymous namespace'";
  for (size_t At; (At = Name.find(Anonymous)) != std::string::npos;)
    Name.replace(At, Anonymous.size(), "(anonymous namespace)");
  return Name;
}

}  // namespace

std::string DemangledName(const std::string &Name) { return GdbSpelling(Undecorated(Name)); }

std::string ShortName(const std::string &Name) {
  std::string Full = Undecorated(Name);
  if (Full == Name && !Name.empty() && Name[0] == '?') {
    // Beyond the demangler: the name is the part before the first '@'.
    size_t At = Name.find('@');
    return Name.substr(1, At == std::string::npos ? std::string::npos : At - 1);
  }
  // The parameter list opens at the first parenthesis outside template
  // brackets (a string literal's text is kept whole).
  int Depth = 0;
  for (size_t I = 0; I < Full.size() && Full[0] != '"'; ++I) {
    if (Full[I] == '<') ++Depth;
    if (Full[I] == '>') --Depth;
    if (Full[I] == '(' && Depth == 0) return GdbSpelling(Full.substr(0, I));
  }
  return GdbSpelling(Full);
}

bool IsDataName(const std::string &Name) {
  // "?name@scope@@" and then the storage class: 0 to 4 for variables (3 a
  // global), the rest code.
  if (Name.empty() || Name[0] != '?') return false;
  if (Name.rfind("??_C@", 0) == 0) return true;  // a string literal
  size_t At = Name.find("@@");
  return At != std::string::npos && At + 2 < Name.size() && Name[At + 2] >= '0' &&
         Name[At + 2] <= '4';
}

std::string SymbolAt(const LoadedImage &Image, uint32_t Address) {
  // The image spans its header up to the end of its last section.
  uint64_t End = Image.ImageBase;
  for (const auto &S : Image.Sections) {
    End = std::max<uint64_t>(End, uint64_t(Image.ImageBase) + S.Rva + S.Size);
  }
  if (Address < Image.ImageBase || Address >= End) return "";
  uint32_t Rva = Address - Image.ImageBase;
  const std::string *Best = nullptr;
  uint32_t BestRva = 0;
  for (const auto &[Name, SymbolRva] : Image.Symbols) {
    // The highest symbol at or below the address; of symbols at the same
    // RVA, the first in name order.
    if (SymbolRva <= Rva && (Best == nullptr || SymbolRva > BestRva)) {
      Best = &Name;
      BestRva = SymbolRva;
    }
  }
  if (Best == nullptr) return "";
  std::string Name = ShortName(*Best);
  return Rva == BestRva ? Name : fmt::format("{}+0x{:X}", Name, Rva - BestRva);
}

std::string AddressWithSymbol(const LoadedImage &Image, uint32_t Address) {
  std::string Symbol = SymbolAt(Image, Address);
  return Symbol.empty() ? fmt::format("0x{:08X}", Address)
                        : fmt::format("0x{:08X} {}", Address, Symbol);
}

}  // namespace pulsetrail::emu
