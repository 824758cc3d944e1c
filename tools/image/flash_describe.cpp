#include "tools/image/flash_describe.h"

#include <algorithm>

#include <fmt/core.h>

#include "tools/common/json_fields.h"
#include "tools/image/ffs.h"

namespace pulsetrail {

using json = Json;

namespace {
// A problem as a record: where, the header field or part it is about (as
// the walk recorded it; null when none), and what is wrong, as the damage
// list says it.
json ProblemJson(const FlashImage &I, int Space, const Problem &P) {
  json J{{"offset", Offset{P.Offset}}};
  if (Space != IMAGE_SPACE) J["in"] = I.Decoded[size_t(Space)].Label;
  J["field"] = P.Field.empty() ? json(nullptr) : json(P.Field);
  J["problem"] = P.Text;
  return J;
}

json ProblemsJson(const FlashImage &I, int Space, const std::vector<Problem> &Problems) {
  json A = json::array();
  for (const Problem &P : Problems) A.push_back(ProblemJson(I, Space, P));
  return A;
}

// Every problem of the image in the order the damage list gives them.
void CollectDamage(const FlashImage &I, const VolumeNode &V, json &Out);
void CollectDamage(const FlashImage &I, const std::vector<SectionNode> &Sections, json &Out) {
  for (const SectionNode &S : Sections) {
    for (const Problem &P : S.Problems) Out.push_back(ProblemJson(I, S.Space, P));
    CollectDamage(I, S.Sections, Out);
    for (const VolumeNode &V : S.Volumes) CollectDamage(I, V, Out);
  }
}
void CollectDamage(const FlashImage &I, const VolumeNode &V, json &Out) {
  for (const Problem &P : V.Problems) Out.push_back(ProblemJson(I, V.Space, P));
  for (const FileNode &F : V.Files) {
    for (const Problem &P : F.Problems) Out.push_back(ProblemJson(I, F.Space, P));
    CollectDamage(I, F.Sections, Out);
  }
}

struct Describer {
  const FlashImage &I;

  void Place(json &J, int Space, uint64_t At) const {
    J["offset"] = pulsetrail::Offset{At};
    if (Space == IMAGE_SPACE) {
      J["address"] = Address{I.Address(At)};
    } else {
      J["in"] = I.Decoded[size_t(Space)].Label;
    }
  }

  json Section(const SectionNode &S) const {
    json J;
    Place(J, S.Space, S.Offset);
    J["type"] = SectionTypeName(S.Type);
    J["size"] = S.Size;
    if (S.HeaderSize == 8) J["extended_size"] = true;
    if (S.Type == EFI_SECTION_USER_INTERFACE) J["ui_name"] = S.UiName;
    if (!S.Depex.empty()) J["depex"] = S.Depex;
    if (S.Guided) {
      J["guid"] = GuidText(S.Definition);
      J["data_offset"] = Offset{S.GuidDataOffset};
      J["guid_attributes"] = RegisterValue{S.GuidAttributes, 16};
      std::string A;
      if (S.GuidAttributes & 1) A = "processing required";
      if (S.GuidAttributes & 2)
        A += std::string(A.empty() ? "" : ", ") + "authentication status valid";
      J["guid_attributes_text"] = A.empty() ? "none" : A;
    }
    if (S.Compression) {
      J["compression_type"] = S.CompressionType == 0   ? "not compressed"
                              : S.CompressionType == 1 ? "standard"
                                                       : "unknown";
      J["uncompressed_length"] = S.UncompressedLength;
    }
    if (S.Xip) {
      const XipCheck &X = *S.Xip;
      // Where it runs in place: a TE image by its header, a PE32 by its base.
      json R{{"kind", X.Kind},
             {X.Kind == "TE" ? "te_header_address" : "image_base", Address{X.RunsInPlaceAt}}};
      if (X.InFlash) {
        R["sits_at"] = Address{X.SitsAt};
        R["section_alignment"] = X.Alignment;
      }
      R["checked"] = X.Checked ? "runs in place (PEI)" : "not checked: " + X.NotChecked;
      if (X.Checked) R["in_place_ok"] = X.Ok;
      J["image"] = R;
    }
    if (!S.Opened.empty()) J["opened"] = S.Opened;
    if (!S.NotOpened.empty()) J["not_opened"] = S.NotOpened;
    if (!S.Sections.empty()) {
      json A = json::array();
      for (const SectionNode &C : S.Sections) A.push_back(Section(C));
      J["sections"] = A;
    }
    if (!S.Volumes.empty()) {
      json A = json::array();
      for (const VolumeNode &V : S.Volumes) A.push_back(Volume(V));
      J["volumes"] = A;
    }
    if (!S.Problems.empty()) J["problems"] = ProblemsJson(I, S.Space, S.Problems);
    return J;
  }

  json File(const FileNode &F) const {
    json J;
    Place(J, F.Space, F.Offset);
    J["name"] = GuidText(F.Name);
    if (!F.UiName.empty()) J["ui_name"] = F.UiName;
    if (F.VolumeTop) J["volume_top_file"] = true;
    J["type"] = FileTypeName(F.Type);
    J["attributes"] = RegisterValue{F.Attributes, 8};
    J["attributes_text"] = FfsAttributesText(F.Attributes);
    J["size"] = F.Size;
    J["state"] = RegisterValue{F.State, 8};
    J["state_text"] = FfsStateText(F.StateBits);
    J["header_checksum"] = RegisterValue{F.HeaderChecksum, 8};
    J["header_checksum_ok"] = F.HeaderChecksumOk;
    J["file_checksum"] = RegisterValue{F.FileChecksum, 8};
    J["file_checksum_ok"] = F.FileChecksumOk;
    if (!F.Sections.empty()) {
      json A = json::array();
      for (const SectionNode &S : F.Sections) A.push_back(Section(S));
      J["sections"] = A;
    }
    if (!F.Problems.empty()) J["problems"] = ProblemsJson(I, F.Space, F.Problems);
    return J;
  }

  json Volume(const VolumeNode &V) const {
    json J;
    Place(J, V.Space, V.Offset);
    std::string Fs = GuidText(V.FileSystem);
    if (V.FileSystem == FFS2_FILE_SYSTEM_GUID) Fs += " (FFS2)";
    if (V.FileSystem == FFS3_FILE_SYSTEM_GUID) Fs += " (FFS3)";
    J["file_system"] = Fs;
    if (V.FvName) J["fv_name"] = GuidText(*V.FvName);
    J["length"] = V.Length;
    J["attributes"] = RegisterValue{V.Attributes, 32};
    J["attributes_text"] = VolumeAttributesText(V.Attributes);
    J["erase_polarity"] = V.ErasePolarity() ? 1 : 0;
    J["header_length"] = V.HeaderLength;
    J["checksum"] = RegisterValue{V.Checksum, 16};
    J["checksum_ok"] = V.ChecksumOk;
    J["ext_header_offset"] = Offset{V.ExtHeaderOffset};
    J["revision"] = V.Revision;
    json Blocks = json::array();
    for (const FvBlock &B : V.BlockMap)
      Blocks.push_back({{"count", B.NumBlocks}, {"length", B.Length}});
    J["block_map"] = Blocks;
    if (!V.NotOpened.empty()) {
      J["not_opened"] = V.NotOpened;
    } else {
      json A = json::array();
      for (const FileNode &F : V.Files) A.push_back(File(F));
      J["files"] = A;
      J["free_space_offset"] = Offset{V.FreeSpaceOffset};
      J["free_space_size"] = V.Length - V.FreeSpaceOffset;
    }
    if (!V.Problems.empty()) J["problems"] = ProblemsJson(I, V.Space, V.Problems);
    return J;
  }
};
}  // namespace

std::string VolumeAttributesText(uint32_t A) {
  static const std::pair<uint32_t, const char *> BITS[] = {
      {0x00000001, "read disabled cap"}, {0x00000002, "read enabled cap"},
      {0x00000004, "read enabled"},      {0x00000008, "write disabled cap"},
      {0x00000010, "write enabled cap"}, {0x00000020, "write enabled"},
      {0x00000040, "lock cap"},          {0x00000080, "locked"},
      {0x00000200, "sticky write"},      {0x00000400, "memory mapped"},
      {0x00001000, "read lock cap"},     {0x00002000, "read locked"},
      {0x00004000, "write lock cap"},    {0x00008000, "write locked"},
      {0x80000000, "weak alignment"}};
  std::string Out;
  for (const auto &[Bit, Name] : BITS) {
    if (A & Bit) Out += (Out.empty() ? "" : ", ") + std::string(Name);
  }
  // Polarity and alignment are added whatever the bits, so the text is never empty.
  Out += fmt::format("{}erase polarity {}", Out.empty() ? "" : ", ",
                     (A & EFI_FVB2_ERASE_POLARITY) ? 1 : 0);
  // Bits 16 to 20 hold the alignment as a power of two: 0x00040000 gives exponent 4 and prints
  // 0x10. The 64-bit one leaves room for the largest exponent, 31.
  Out += fmt::format(", alignment 0x{:X}", uint64_t(1) << ((A >> 16) & 0x1F));
  return Out;
}

json DescribeFlashImage(const FlashImage &I) {
  Describer D{I};
  json J;
  J["kind"] = I.LoneVolume ? "FV" : "flash image";
  J["size"] = I.Bytes.size();
  J["mapped_at"] = Address{I.Base};
  J["mapping"] = I.BaseOrigin;
  if (I.Descriptor) {
    json Regions = json::array();
    for (const FlashRegionEntry &R : I.Descriptor->Regions) {
      json E{{"name", R.Name}, {"used", R.Used}};
      if (R.Used) {
        E["offset"] = Offset{R.Base};
        E["length"] = Count{R.End - R.Base};
      }
      Regions.push_back(E);
    }
    J["flash_descriptor"] = {{"region_table_offset", Offset{I.Descriptor->RegionTableOffset}},
                             {"regions", Regions}};
    J["volumes_searched"] = {{"offset", Offset{I.SearchStart}},
                             {"length", Count{I.SearchEnd - I.SearchStart}}};
  }
  if (!I.DescriptorProblems.empty())
    J["descriptor_problems"] = ProblemsJson(I, IMAGE_SPACE, I.DescriptorProblems);
  json Regions = json::array();
  for (const FlashRegion &R : I.Regions) {
    if (R.IsVolume) {
      json V = D.Volume(I.Volumes[R.Volume]);
      json E{{"kind", "volume"}, {"volume_index", R.Volume}};
      E.update(V);
      Regions.push_back(E);
    } else {
      const std::vector<uint8_t> &B = I.Bytes;
      bool Ff = true, Zero = true;
      for (uint64_t K = R.Offset; K < R.Offset + R.Size && (Ff || Zero); ++K) {
        Ff = Ff && B[K] == 0xFF;
        Zero = Zero && B[K] == 0x00;
      }
      json E{{"kind", "gap"},
             {"offset", Offset{R.Offset}},
             {"address", Address{I.Address(R.Offset)}},
             {"length", Count{R.Size}},
             {"contents", Ff     ? "erased (0xFF)"
                          : Zero ? "zeros"
                                 : "data"}};
      if (!R.Problems.empty()) E["problems"] = ProblemsJson(I, IMAGE_SPACE, R.Problems);
      Regions.push_back(E);
    }
  }
  J["regions"] = Regions;
  json Damage = json::array();
  for (const Problem &P : I.DescriptorProblems) Damage.push_back(ProblemJson(I, IMAGE_SPACE, P));
  for (const FlashRegion &R : I.Regions) {
    if (!R.IsVolume) {
      for (const Problem &P : R.Problems) Damage.push_back(ProblemJson(I, IMAGE_SPACE, P));
    } else {
      CollectDamage(I, I.Volumes[R.Volume], Damage);
    }
  }
  J["errors"] = Damage.size();
  J["damage"] = Damage;
  return J;
}

}  // namespace pulsetrail
