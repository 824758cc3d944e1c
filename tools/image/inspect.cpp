#include "tools/image/inspect.h"

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/common/json_fields.h"
#include "tools/common/json_text.h"
#include "tools/image/bytes.h"
#include "tools/image/depex.h"
#include "tools/image/ffs.h"
#include "tools/image/flash.h"
#include "tools/image/fv.h"
#include "tools/image/pe.h"
#include "tools/image/reloc.h"
#include "tools/image/te.h"

namespace pulsetrail {

using json = Json;

namespace {
std::string SubsystemName(uint32_t S) {
  switch (S) {
    case 10: return "EFI application";
    case 11: return "EFI boot service driver";
    case 12: return "EFI runtime driver";
    default: return fmt::format("{}", S);
  }
}

json SectionJson(const SectionHeader &S, int64_t FileOffset) {
  return {{"name", S.Name},
          {"rva", Offset{S.VirtualAddress}},
          {"virtual_size", S.VirtualSize},
          {"file_offset", Offset{uint64_t(FileOffset)}},
          {"file_size", S.SizeOfRawData},
          {"characteristics", RegisterValue{S.Characteristics, 32}},
          {"flags", SectionFlagsText(S.Characteristics)}};
}

json DescribePe(const std::vector<uint8_t> &Bytes, const std::string &Name) {
  PeImage Pe = ReadPe(Bytes, Name);
  json J{{"kind", "PE32"},
         {"machine", RegisterValue{Pe.Machine, 16}},
         {"subsystem", SubsystemName(Pe.Subsystem)},
         {"entry_rva", Offset{Pe.AddressOfEntryPoint}},
         {"base_of_code", Offset{Pe.BaseOfCode}},
         {"image_base", Address{Pe.ImageBase}},
         {"entry_address", Address{uint64_t(Pe.ImageBase) + Pe.AddressOfEntryPoint}},
         {"section_alignment", Pe.SectionAlignment},
         {"file_alignment", Pe.FileAlignment},
         {"size_of_image", Pe.SizeOfImage},
         {"size_of_headers", Pe.SizeOfHeaders},
         {"section_table_offset", Offset{Pe.SectionTableOffset}}};
  DataDirectory Reloc = Pe.Directory(DIRECTORY_BASE_RELOCATION);
  DataDirectory Debug = Pe.Directory(DIRECTORY_DEBUG);
  J["base_relocation_directory"] = {{"rva", Offset{Reloc.VirtualAddress}}, {"size", Reloc.Size}};
  J["debug_directory"] = {{"rva", Offset{Debug.VirtualAddress}}, {"size", Debug.Size}};
  bool InPlace = Pe.FileAlignment == Pe.SectionAlignment;
  json Sections = json::array();
  for (const SectionHeader &S : Pe.Sections) {
    Sections.push_back(SectionJson(S, S.PointerToRawData));
    if (S.SizeOfRawData != 0 && S.PointerToRawData != S.VirtualAddress) InPlace = false;
  }
  J["sections"] = Sections;
  J["file_layout_is_memory_layout"] = InPlace;
  // Relocations are found through the section that holds the directory.
  if (Reloc.Size != 0) {
    for (const SectionHeader &S : Pe.Sections) {
      if (Reloc.VirtualAddress >= S.VirtualAddress &&
          Reloc.VirtualAddress < S.VirtualAddress + S.SizeOfRawData) {
        ByteView V(Bytes, Name);
        J["relocations"] =
            ReadRelocations(V, S.PointerToRawData + (Reloc.VirtualAddress - S.VirtualAddress),
                            Reloc.Size)
                .size();
      }
    }
    if (!J.contains("relocations")) {
      throw FileError(Name, Pe.SectionTableOffset,
                      fmt::format("base relocation directory: RVA 0x{:X} lies in no section",
                                  Reloc.VirtualAddress));
    }
  } else {
    J["relocations"] = 0;
  }
  return J;
}

json DescribeTe(const std::vector<uint8_t> &Bytes, const std::string &Name) {
  TeImage Te = ReadTe(Bytes, Name);
  const TeHeader &H = Te.Header;
  json J{{"kind", "TE"},
         {"size", Te.Bytes.size()},
         {"machine", RegisterValue{H.Machine, 16}},
         {"subsystem", SubsystemName(H.Subsystem)},
         {"stripped_size", H.StrippedSize},
         {"entry_rva", Offset{H.AddressOfEntryPoint}},
         {"base_of_code", Offset{H.BaseOfCode}},
         {"image_base", Address{H.ImageBase}},
         {"entry_address", Address{H.ImageBase + H.AddressOfEntryPoint}},
         {"te_header_address", Address{Te.HeaderAddress()}},
         {"base_relocation_directory",
          {{"rva", Offset{H.BaseRelocation.VirtualAddress}}, {"size", H.BaseRelocation.Size}}},
         {"debug_directory", {{"rva", Offset{H.Debug.VirtualAddress}}, {"size", H.Debug.Size}}}};
  json Sections = json::array();
  for (const SectionHeader &S : Te.Sections)
    Sections.push_back(SectionJson(S, Te.RvaToOffset(S.VirtualAddress)));
  J["sections"] = Sections;
  size_t Count = 0;
  if (H.BaseRelocation.Size != 0) {
    Count = ReadRelocations(ByteView(Te.Bytes, Name),
                            uint64_t(Te.RvaToOffset(H.BaseRelocation.VirtualAddress)),
                            H.BaseRelocation.Size)
                .size();
  }
  J["relocations"] = Count;
  return J;
}

json DescribeFfs(const FlashImage &I, const FileNode &F, const std::string &Name) {
  json J{{"kind", "FFS"},
         {"offset", Offset{F.Offset}},
         {"name", GuidText(F.Name)},
         {"type", FileTypeName(F.Type)},
         {"attributes", RegisterValue{F.Attributes, 8}},
         {"attributes_text", FfsAttributesText(F.Attributes)},
         {"size", F.Size},
         {"state", RegisterValue{F.State, 8}},
         {"state_text", FfsStateText(F.StateBits)},
         {"header_checksum", RegisterValue{F.HeaderChecksum, 8}},
         {"file_checksum", RegisterValue{F.FileChecksum, 8}},
         // The strict read refuses a file whose checks fail, so these hold here.
         {"header_checksum_ok", F.HeaderChecksumOk},
         {"file_checksum_ok", F.FileChecksumOk}};
  const std::vector<uint8_t> &B = I.SpaceBytes(F.Space);
  json Sections = json::array();
  for (const SectionNode &S : F.Sections) {
    json Sj{{"type", SectionTypeName(S.Type)},
            {"offset", Offset{S.Offset - F.Offset}},
            {"size", S.Size}};
    if (S.Type == EFI_SECTION_PEI_DEPEX || S.Type == EFI_SECTION_DXE_DEPEX) {
      Sj["depex"] = S.Depex;
    } else if (S.Type == EFI_SECTION_USER_INTERFACE) {
      Sj["ui_name"] = S.UiName;
      J["ui_name"] = S.UiName;
      if (S.UiName.find("\xEF\xBF\xBD") != std::string::npos) {
        // U+FFFD stands in for a lone surrogate: the section's own bytes say which.
        Sj["ui_name_hex"] = HexText(std::string_view(
            reinterpret_cast<const char *>(B.data()) + S.DataOffset, size_t(S.DataSize)));
      }
    } else if (S.Type == EFI_SECTION_TE) {
      std::vector<uint8_t> Te(B.begin() + S.DataOffset, B.begin() + S.DataOffset + S.DataSize);
      Sj["te"] = DescribeTe(Te, fmt::format("{} (TE section at 0x{:X})", Name, S.DataOffset));
    }
    Sections.push_back(Sj);
  }
  J["sections"] = Sections;
  return J;
}

json DescribeFv(const std::vector<uint8_t> &Bytes, const std::string &Name) {
  FlashImage I = ReadLoneVolume(Bytes, Name);
  const VolumeNode &Fv = I.Volumes[0];
  json J{{"kind", "FV"},
         {"file_system", GuidText(Fv.FileSystem) + (Fv.Ffs3 ? " (FFS3)" : " (FFS2)")},
         {"length", Fv.Length},
         {"attributes", RegisterValue{Fv.Attributes, 32}},
         {"erase_polarity", Fv.ErasePolarity() ? 1 : 0},
         {"header_length", Fv.HeaderLength},
         {"checksum", RegisterValue{Fv.Checksum, 16}},
         {"ext_header_offset", Offset{Fv.ExtHeaderOffset}},
         {"revision", Fv.Revision}};
  json Blocks = json::array();
  for (const FvBlock &B : Fv.BlockMap)
    Blocks.push_back({{"count", B.NumBlocks}, {"length", B.Length}});
  J["block_map"] = Blocks;
  json Files = json::array();
  for (const FileNode &F : Fv.Files) Files.push_back(DescribeFfs(I, F, Name));
  J["files"] = Files;
  J["free_space_offset"] = Offset{Fv.FreeSpaceOffset};
  return J;
}

// Keys printed in decimal; every other number is a field, address, offset
// or size and prints in hexadecimal.
bool IsDecimal(const std::string &Key) {
  return Key == "relocations" || Key == "count" || Key == "erase_polarity" || Key == "revision" ||
         Key == "errors" || Key == "index";
}

// An object writes the key and its padding, and the recursive call for a scalar adds just the
// value and the newline, hence Indent 0 there. Arrays hand their own key down to their elements.
// For example, {"sections": [{"rva": 4096}]} becomes "sections:", then "[0]" indented by two
// spaces, then "rva: 0x1000" indented by four.
void AppendText(std::string &Out, const json &J, const std::string &Key, int Indent) {
  std::string Pad(size_t(Indent) * 2, ' ');
  if (J.is_object()) {
    for (auto It = J.begin(); It != J.end(); ++It) {
      if (It->is_object() || It->is_array()) {
        Out += fmt::format("{}{}:\n", Pad, It.key());
        AppendText(Out, *It, It.key(), Indent + 1);
      } else {
        Out += fmt::format("{}{}: ", Pad, It.key());
        AppendText(Out, *It, It.key(), 0);
      }
    }
  } else if (J.is_array()) {
    if (J.empty()) Out += Pad + "(none)\n";
    for (size_t I = 0; I < J.size(); ++I) {
      Out += fmt::format("{}[{}]\n", Pad, I);
      AppendText(Out, J[I], Key, Indent + 1);
    }
  } else if (J.is_number_unsigned()) {
    // Unsigned first: a 64-bit field such as a TE ImageBase may exceed the
    // signed range.
    uint64_t V = J.get<uint64_t>();
    // This test has to precede is_number_integer, which is also true for unsigned values.
    Out += IsDecimal(Key) ? fmt::format("{}\n", V) : fmt::format("0x{:X}\n", V);
  } else if (J.is_number_integer()) {
    int64_t V = J.get<int64_t>();
    // The magnitude as unsigned: negating the most negative value overflows.
    uint64_t Magnitude = V < 0 ? 0 - uint64_t(V) : uint64_t(V);
    // The sign is written apart from the magnitude, so -24 prints as -0x18 and not as a 64-bit
    // two's complement pattern.
    Out += IsDecimal(Key) ? fmt::format("{}\n", V)
                          : fmt::format("{}0x{:X}\n", V < 0 ? "-" : "", Magnitude);
  } else if (J.is_boolean()) {
    Out += J.get<bool>() ? "yes\n" : "no\n";
  } else if (J.is_string()) {
    Out += J.get<std::string>() + "\n";
  } else {
    Out += J.dump() + "\n";
  }
}
}  // namespace

namespace {
json Described(json J) {
  // The JSON library's dump() throws by default on a string that is not valid UTF-8, so the whole
  // tree is converted before it leaves this unit. Each return of DescribeImageFile has to pass
  // through here.
  MakeJsonSafe(J);  // names and the file's own name need not be UTF-8
  return J;
}
}  // namespace

json DescribeImageFile(const std::vector<uint8_t> &Bytes, const std::string &Name) {
  if (LooksLikePe(Bytes)) return Described(DescribePe(Bytes, Name));
  if (LooksLikeTe(Bytes)) return Described(DescribeTe(Bytes, Name));
  if (LooksLikeFv(Bytes)) return Described(DescribeFv(Bytes, Name));
  if (LooksLikeFfs(Bytes)) {
    FlashImage I = ReadLoneFile(Bytes, Name, true);
    return Described(DescribeFfs(I, *I.LoneFile, Name));
  }
  if (Bytes.size() < FFS_HEADER_SIZE) {
    throw FileError(
        Name, 0,
        fmt::format("{} bytes: too short for a PE32, TE, FFS or volume header", Bytes.size()));
  }
  throw FileError(
      Name, 0,
      "expected a PE32 (\"MZ\"), a TE image (\"VZ\"), a volume (\"_FVH\" at 0x28) or an FFS "
      "file (its header check or size holding)");
}

std::string DescriptionText(const json &Description) {
  std::string Out;
  AppendText(Out, Description, "", 0);
  return Out;
}

}  // namespace pulsetrail
