#include "tools/image/volume_build.h"

#include <algorithm>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/image/bytes.h"
#include "tools/image/depex.h"
#include "tools/image/ffs.h"
#include "tools/image/flash.h"
#include "tools/image/fv.h"
#include "tools/image/known_guids.h"
#include "tools/image/lzma.h"
#include "tools/image/pack.h"
#include "tools/image/pe.h"
#include "tools/image/te.h"

namespace pulsetrail {

namespace {
// Readable, its reads enabled, memory-mapped; the erase polarity and the
// alignment the volume's files need are added.
constexpr uint32_t EFI_FVB2_READ_ENABLED_CAP = 0x00000002;
constexpr uint32_t EFI_FVB2_READ_STATUS = 0x00000004;
constexpr uint32_t EFI_FVB2_MEMORY_MAPPED = 0x00000400;
constexpr uint32_t EFI_FVB2_ALIGNMENT_SHIFT = 16;
constexpr uint32_t FV_EXT_HEADER_SIZE = 20;  // FvName and ExtHeaderSize
// The largest pad file one 24-bit size holds, a multiple of 8.
constexpr uint64_t MAX_PAD_FILE = 0xFFFFF8;

bool PowerOfTwo(uint64_t V) { return V != 0 && (V & (V - 1)) == 0; }

// The state byte of a file written for polarity 1, as a volume of the given
// polarity stores it (the state is outside both checksums).
std::vector<uint8_t> ForPolarity(std::vector<uint8_t> File, bool Polarity) {
  if (!Polarity && File.size() >= FFS_HEADER_SIZE) File[23] = uint8_t(~File[23]);
  return File;
}
}  // namespace

VolumeBuilder::VolumeBuilder(const VolumeShape &Shape) : Shape_(Shape) {
  if (!PowerOfTwo(Shape.BlockSize) || Shape.BlockSize < 512) {
    throw Error(fmt::format("block size {}: expected a power of two of at least 512 bytes",
                            Shape.BlockSize));
  }
  if (Shape.Size % Shape.BlockSize != 0) {
    throw Error(fmt::format("volume size 0x{:X}: not a whole number of 0x{:X}-byte blocks",
                            Shape.Size, Shape.BlockSize));
  }
  if (Shape.Size > MAX_BUILT_VOLUME_SIZE) {
    throw Error(fmt::format("volume size 0x{:X}: larger than the 0x{:X} bytes a flash image holds",
                            Shape.Size, MAX_BUILT_VOLUME_SIZE));
  }
  HeaderSize_ = FV_HEADER_SIZE + (Shape.Name ? FV_EXT_HEADER_SIZE : 0);
  if (Shape.Size != 0 && Shape.Size < AlignUp(HeaderSize_, 8)) {
    throw Error(fmt::format("volume size 0x{:X}: smaller than its header", Shape.Size));
  }
  At_ = AlignUp(HeaderSize_, 8);
  Bytes_.assign(Shape.Size != 0 ? Shape.Size : At_, Shape.ErasePolarity ? 0xFF : 0x00);
}

uint64_t VolumeBuilder::Limit() const {
  return Shape_.Size != 0 ? Shape_.Size : MAX_BUILT_VOLUME_SIZE;
}

uint64_t VolumeBuilder::Room() const {
  uint64_t Start = AlignUp(At_, 8);
  return Topped_ || Start >= Limit() ? 0 : Limit() - Start;
}

void VolumeBuilder::Place(const std::vector<uint8_t> &File, uint64_t Offset,
                          const std::string &What) {
  if (Offset + File.size() > Limit()) {
    throw Error(fmt::format(
        "{}: no room: the 0x{:X}-byte file would end at offset 0x{:X}, past the volume's 0x{:X} "
        "bytes",
        What, File.size(), Offset + File.size(), Limit()));
  }
  if (Bytes_.size() < Offset + File.size())
    Bytes_.resize(Offset + File.size(), Shape_.ErasePolarity ? 0xFF : 0x00);
  std::copy(File.begin(), File.end(), Bytes_.begin() + Offset);
  At_ = Offset + File.size();
}

uint64_t VolumeBuilder::Add(const std::function<std::vector<uint8_t>(uint64_t)> &Make,
                            uint32_t DataAlignment, const std::string &What, uint64_t *PadBytes,
                            uint64_t Size) {
  if (Topped_) throw Error(fmt::format("{}: the volume-top file is already in place", What));
  if (DataAlignment == 0) DataAlignment = 1;
  uint64_t P = AlignUp(At_, 8);
  auto Fits = [&](uint64_t Q) {
    return (Shape_.Address + Q + FFS_HEADER_SIZE) % DataAlignment == 0;
  };
  uint64_t Pad = 0;
  if (!Fits(P)) {
    uint64_t Q = P + FFS_HEADER_SIZE;
    while (!Fits(Q)) Q += 8;
    Pad = Q - P;
    if (Q > Limit()) throw Error(fmt::format("{}: no room for it in the volume", What));
    Place(BuildPadFile(uint32_t(Pad), Shape_.ErasePolarity), P, What + " (the pad in front)");
    P = Q;
  }
  if (Size != 0 && P + Size > Limit()) {
    throw Error(fmt::format(
        "{}: no room: the 0x{:X}-byte file would end at offset 0x{:X}, past the volume's 0x{:X} "
        "bytes",
        What, Size, P + Size, Limit()));
  }
  Place(Make(Shape_.Address + P), P, What);
  MaxAlignment_ = std::max(MaxAlignment_, DataAlignment);
  if (PadBytes) *PadBytes = Pad;
  return P;
}

uint64_t VolumeBuilder::AddFile(const std::vector<uint8_t> &File, const std::string &What,
                                uint64_t *PadBytes) {
  uint32_t Alignment = FfsAlignmentBytes(File.size() > 19 ? File[19] : 0);
  return Add([&](uint64_t) { return File; }, Alignment, What, PadBytes);
}

uint64_t VolumeBuilder::AddTop(const std::vector<uint8_t> &File, const std::string &What) {
  if (Shape_.Size == 0)
    throw Error(fmt::format("{}: a volume-top file needs the volume's size", What));
  if (Topped_) throw Error(fmt::format("{}: the volume-top file is already in place", What));
  if (File.size() % 8 != 0) {
    throw Error(fmt::format(
        "{}: a volume-top file of 0x{:X} bytes cannot end at the top: files start on 8-byte "
        "boundaries, so its size must be a multiple of 8",
        What, File.size()));
  }
  uint64_t Start = AlignUp(At_, 8);
  if (File.size() > Shape_.Size || Shape_.Size - File.size() < Start) {
    throw Error(fmt::format(
        "{}: no room: the 0x{:X}-byte volume-top file must start at 0x{:X}, but the files "
        "before it end at 0x{:X}",
        What, File.size(), Shape_.Size - std::min<uint64_t>(File.size(), Shape_.Size), At_));
  }
  const uint64_t TopAt = Shape_.Size - File.size();
  uint64_t Gap = TopAt - Start;
  if (Gap != 0 && Gap < FFS_HEADER_SIZE) {
    throw Error(fmt::format(
        "{}: the 0x{:X} bytes between the last file and the volume-top file cannot hold a pad "
        "file (0x18 bytes at least)",
        What, Gap));
  }
  // A PEI core walks the files up to the top: the gap is pad files, not
  // erased bytes that would end the walk.
  while (Gap != 0) {
    uint64_t Piece = std::min(Gap, MAX_PAD_FILE);
    if (Gap - Piece != 0 && Gap - Piece < FFS_HEADER_SIZE) Piece -= 0x20;
    Place(BuildPadFile(uint32_t(Piece), Shape_.ErasePolarity), Start, "the pad file");
    Start += Piece;
    Gap -= Piece;
  }
  Place(File, TopAt, What);
  Topped_ = true;
  return TopAt;
}

std::vector<uint8_t> VolumeBuilder::Finish() {
  std::vector<uint8_t> V = Bytes_;
  const uint64_t Length =
      Shape_.Size != 0 ? Shape_.Size : AlignUp(std::max<uint64_t>(At_, 1), Shape_.BlockSize);
  V.resize(Length, Shape_.ErasePolarity ? 0xFF : 0x00);
  std::fill(V.begin(), V.begin() + FV_HEADER_SIZE, 0);
  const Guid &Fs = Shape_.Ffs3 ? FFS3_FILE_SYSTEM_GUID : FFS2_FILE_SYSTEM_GUID;
  std::copy(Fs.Bytes.begin(), Fs.Bytes.end(), V.begin() + 16);
  Put64(V, 32, Length);
  Put32(V, 40, FV_SIGNATURE);
  uint32_t Log2 = 0;
  while ((1u << Log2) < MaxAlignment_) ++Log2;
  Put32(V, 44,
        EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS | EFI_FVB2_MEMORY_MAPPED |
            (Shape_.ErasePolarity ? EFI_FVB2_ERASE_POLARITY : 0) |
            (Log2 << EFI_FVB2_ALIGNMENT_SHIFT));
  Put16(V, 48, FV_HEADER_SIZE);
  Put16(V, 52, Shape_.Name ? FV_HEADER_SIZE : 0);
  V[55] = 2;  // revision
  Put32(V, 56, uint32_t(Length / Shape_.BlockSize));
  Put32(V, 60, Shape_.BlockSize);
  Put32(V, 64, 0);
  Put32(V, 68, 0);
  if (Shape_.Name) {
    std::fill(V.begin() + FV_HEADER_SIZE, V.begin() + AlignUp(HeaderSize_, 8),
              Shape_.ErasePolarity ? 0xFF : 0x00);
    std::copy(Shape_.Name->Bytes.begin(), Shape_.Name->Bytes.end(), V.begin() + FV_HEADER_SIZE);
    Put32(V, FV_HEADER_SIZE + 16, FV_EXT_HEADER_SIZE);
  }
  Put16(V, 50, uint16_t(0x10000 - Sum16(V.data(), FV_HEADER_SIZE)));
  return V;
}

std::vector<uint8_t> VolumeTopFile(const std::vector<uint8_t> &Bytes, const std::string &Source,
                                   bool Polarity) {
  if (Bytes.empty())
    throw Error(fmt::format("{}: empty: expected the reset vector's code", Source));
  if (!LooksLikeFv(Bytes) && LooksLikeFfs(Bytes)) {
    const FlashImage Lone = ReadLoneFile(Bytes, Source, true);
    const FileNode &F = *Lone.LoneFile;
    if (!(F.Name == VOLUME_TOP_FILE_GUID)) {
      throw Error(fmt::format("{}: the FFS file is named {}; a volume-top file is named {}", Source,
                              GuidText(F.Name), GuidText(VOLUME_TOP_FILE_GUID)));
    }
    return ForPolarity(Bytes, Polarity);
  }
  if (Bytes.size() > 0x10000) {
    throw Error(fmt::format(
        "{}: 0x{:X} bytes of reset-vector code; the volume-top file holds at most 64 KiB", Source,
        Bytes.size()));
  }
  // Header, section header and code; the code is moved up to end the file
  // on an 8-byte boundary, so the last byte of the code is the volume's.
  std::vector<uint8_t> Code = Bytes;
  const size_t Lead = (8 - (FFS_HEADER_SIZE + SECTION_COMMON_HEADER_SIZE + Code.size()) % 8) % 8;
  Code.insert(Code.begin(), Lead, 0x00);
  return BuildFfsFile(VOLUME_TOP_FILE_GUID, FV_FILETYPE_SECURITY_CORE, 0, {{EFI_SECTION_RAW, Code}},
                      Polarity);
}

namespace {
bool Given(const VolumeFileSettings &S) {
  return S.Name || S.UiName || S.Depex || S.Type || S.KeepPe32 || S.Lzma;
}

std::vector<uint8_t> SectionBytes(uint8_t Type, const std::vector<uint8_t> &Data) {
  if (Data.size() + SECTION_COMMON_HEADER_SIZE > 0xFFFFFF)
    throw Error(fmt::format("a section of 0x{:X} bytes does not fit a 24-bit size", Data.size()));
  std::vector<uint8_t> S(SECTION_COMMON_HEADER_SIZE + Data.size());
  Put24(S, 0, uint32_t(S.size()));
  S[3] = Type;
  std::copy(Data.begin(), Data.end(), S.begin() + SECTION_COMMON_HEADER_SIZE);
  return S;
}

// A volume inside a FIRMWARE_VOLUME_IMAGE file: its section on a 16-byte
// boundary or, compressed, a GUID-defined LZMA section around it.
VolumeFileInput NestedVolume(const std::vector<uint8_t> &Bytes, const std::string &Source,
                             const VolumeFileSettings &S) {
  if (S.UiName || S.Depex || S.Type || S.KeepPe32) {
    throw Error(fmt::format(
        "{}: a volume goes in a file of its own; only guid= and lzma apply to it", Source));
  }
  std::string Fault = VolumeHeaderFault(Bytes, 0, Bytes.size());
  if (!Fault.empty()) throw Error(fmt::format("{}: not a firmware volume: {}", Source, Fault));
  const FlashImage Lone = ReadLoneVolume(Bytes, Source);
  const VolumeNode &Fv = Lone.Volumes.at(0);
  if (Fv.Length != Bytes.size()) {
    throw Error(fmt::format("{}: the file holds 0x{:X} bytes, its volume header states 0x{:X}",
                            Source, Bytes.size(), Fv.Length));
  }
  VolumeFileInput In;
  In.Source = Source;
  In.Type = FV_FILETYPE_FIRMWARE_VOLUME_IMAGE;
  if (S.Name) {
    In.Name = *S.Name;
  } else if (Fv.FvName) {
    In.Name = *Fv.FvName;
  } else {
    throw Error(
        fmt::format("{}: the volume has no name of its own; give its file one with {},guid=GUID",
                    Source, Source));
  }
  if (S.Lzma) {
    std::vector<uint8_t> Packed =
        CompressLzma(SectionBytes(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, Bytes));
    // GUID-defined section: the definition, where the data starts (after
    // this 24-byte header), processing required.
    std::vector<uint8_t> Guided(20, 0);
    const Guid Lzma = GuidFromText(LZMA_SECTION_GUID_TEXT);
    std::copy(Lzma.Bytes.begin(), Lzma.Bytes.end(), Guided.begin());
    Put16(Guided, 16, SECTION_COMMON_HEADER_SIZE + 20);
    Put16(Guided, 18, 0x01);
    Guided.insert(Guided.end(), Packed.begin(), Packed.end());
    In.Fixed = BuildFfsFile(In.Name, In.Type, 0, {{EFI_SECTION_GUID_DEFINED, Guided}}, true);
  } else {
    In.FixedAlignment = 16;
    In.Fixed = BuildFfsFile(In.Name, In.Type, 16,
                            {{EFI_SECTION_FIRMWARE_VOLUME_IMAGE, Bytes, 16, 0}}, true);
  }
  return In;
}

void SetDepex(PeimInput &In, const std::vector<uint8_t> &Depex) {
  for (FfsSectionInput &S : In.Before) {
    if (S.Type == EFI_SECTION_PEI_DEPEX) {
      S.Data = Depex;
      return;
    }
  }
  In.Before.insert(In.Before.begin(), {EFI_SECTION_PEI_DEPEX, Depex});
}

void DropDepex(PeimInput &In) {
  In.Before.erase(
      std::remove_if(In.Before.begin(), In.Before.end(),
                     [](const FfsSectionInput &S) { return S.Type == EFI_SECTION_PEI_DEPEX; }),
      In.Before.end());
}

std::string DepexOf(const std::vector<FfsSectionInput> &Sections) {
  for (const FfsSectionInput &S : Sections) {
    if (S.Type != EFI_SECTION_PEI_DEPEX) continue;
    DecodedDepex D = DecodeDepex(S.Data, DepexKind::Pei);
    return D.Ok() ? DepexText(D) : DepexOpcodesText(D);
  }
  return "";
}

// A PE32 kept as one: the dependency expression, the image, the name.
VolumeFileInput KeptPe32(const std::vector<uint8_t> &Bytes, const std::string &Source,
                         const VolumeFileSettings &S) {
  PeImage Pe = ReadPe(Bytes, Source);
  VolumeFileInput In;
  In.Source = Source;
  In.Name = S.Name.value_or(PULSETRAIL_MODULE_GUID);
  In.Type = S.Type.value_or(FV_FILETYPE_PEIM);
  In.FixedAlignment = FfsAlignmentBytes(FfsAlignmentAttribute(Pe.SectionAlignment));
  std::vector<FfsSectionInput> Sections;
  if (In.Type == FV_FILETYPE_PEIM) {
    Sections.push_back(
        {EFI_SECTION_PEI_DEPEX, S.Depex.value_or(std::vector<uint8_t>{DEPEX_TRUE, DEPEX_END})});
  } else if (In.Type == FV_FILETYPE_DRIVER) {
    if (S.Depex) throw Error(fmt::format("{}: depex= gives a PEIM's expression", Source));
    Sections.push_back({EFI_SECTION_DXE_DEPEX, {DEPEX_TRUE, DEPEX_END}});
  }
  Sections.push_back({EFI_SECTION_PE32, Bytes});
  const std::string Ui = S.UiName.value_or(DEFAULT_UI_NAME);
  if (!Ui.empty()) Sections.push_back({EFI_SECTION_USER_INTERFACE, Ucs2Name(Ui)});
  In.Fixed = BuildFfsFile(In.Name, In.Type, In.FixedAlignment, Sections, true);
  return In;
}
}  // namespace

VolumeFileInput ReadVolumeFileInput(const std::vector<uint8_t> &Bytes, const std::string &Source,
                                    const VolumeFileSettings &S) {
  if (S.Type == FV_FILETYPE_DRIVER && !S.KeepPe32)
    throw Error(fmt::format("{}: a DRIVER goes in as its PE32 (add pe32)", Source));
  if (LooksLikeFv(Bytes)) return NestedVolume(Bytes, Source, S);
  if (S.Lzma) throw Error(fmt::format("{}: lzma compresses a volume, and this is none", Source));
  if (S.KeepPe32) {
    if (!LooksLikePe(Bytes))
      throw Error(fmt::format("{}: pe32 keeps a PE32 image as it is, and this is none", Source));
    return KeptPe32(Bytes, Source, S);
  }
  const bool Ffs =
      !LooksLikePe(Bytes) && !LooksLikeTe(Bytes) && !LooksLikeFv(Bytes) && LooksLikeFfs(Bytes);
  if (Ffs) {
    // Read for whichever polarity its state bits were written for.
    std::optional<FlashImage> Lone;
    bool Polarity = true;
    try {
      Lone = ReadLoneFile(Bytes, Source, true);
    } catch (const Error &) {
      Polarity = false;
      try {
        Lone = ReadLoneFile(Bytes, Source, false);
      } catch (const Error &) {
      }
      if (!Lone) throw;
    }
    const FileNode &F = *Lone->LoneFile;
    bool HasTe = false;
    for (const SectionNode &Sec : F.Sections) HasTe = HasTe || Sec.Type == EFI_SECTION_TE;
    const bool Module = HasTe && (F.Type == FV_FILETYPE_PEIM || F.Type == FV_FILETYPE_PEI_CORE);
    if (!Module) {
      if (Given(S)) {
        throw Error(fmt::format(
            "{}: an FFS file of type {} without a TE image goes in as it is; its name, depex and "
            "type cannot be set",
            Source, FileTypeName(F.Type)));
      }
      VolumeFileInput In;
      In.Source = Source;
      In.Name = F.Name;
      In.Type = F.Type;
      In.FixedAlignment = FfsAlignmentBytes(F.Attributes);
      In.Fixed = Bytes;
      // Written for polarity 0: stored as polarity 1 writes it.
      if (!Polarity) In.Fixed[23] = uint8_t(~In.Fixed[23]);
      return In;
    }
  }
  VolumeFileInput In;
  In.Source = Source;
  In.Module = ReadPeimInput(Bytes, Source, S.Name, S.UiName, true);
  PeimInput &M = *In.Module;
  if (S.Type) M.FileType = *S.Type;
  if (M.FileType == FV_FILETYPE_PEI_CORE) {
    if (S.Depex) throw Error(fmt::format("{}: a PEI core has no dependency expression", Source));
    DropDepex(M);
  } else if (S.Depex) {
    SetDepex(M, *S.Depex);
  }
  In.Name = M.Name;
  In.Type = M.FileType;
  return In;
}

BuiltVolume BuildVolume(const VolumeShape &Shape, const std::vector<VolumeFileInput> &Files,
                        const std::optional<std::vector<uint8_t>> &Top,
                        const std::string &TopSource) {
  for (size_t I = 0; I < Files.size(); ++I) {
    for (size_t J = 0; J < I; ++J) {
      if (Files[I].Name == Files[J].Name) {
        throw Error(fmt::format("{} and {}: both files are named {}; names in a volume are unique",
                                Files[J].Source, Files[I].Source, GuidText(Files[I].Name)));
      }
    }
  }
  if (Shape.Address + std::max<uint64_t>(Shape.Size, 1) > 0x100000000ull) {
    throw Error(fmt::format("a volume of 0x{:X} bytes at 0x{:X} reaches past 4 GiB", Shape.Size,
                            Shape.Address));
  }
  VolumeBuilder V(Shape);
  BuiltVolume Out;
  const bool Polarity = Shape.ErasePolarity;
  for (const VolumeFileInput &F : Files) {
    PlacedVolumeFile P;
    P.Source = F.Source;
    P.Name = F.Name;
    P.Type = F.Type;
    if (F.Module) {
      PlacedPeim Built;
      P.Offset = V.Add(
          [&](uint64_t Address) {
            Built = BuildPeimAt(*F.Module, Address, Polarity);
            return Built.File;
          },
          F.Module->FileDataAlignment(), F.Source, &P.PadBytes, PeimFileSize(*F.Module));
      P.Size = Built.File.size();
      P.TeHeaderAddress = Built.HeaderAddress;
      P.EntryAddress = Built.EntryAddress;
      P.UiName = F.Module->UiName;
      P.Depex = DepexOf(F.Module->Before);
    } else {
      std::vector<uint8_t> File = ForPolarity(F.Fixed, Polarity);
      P.Offset = V.Add([&](uint64_t) { return File; }, F.FixedAlignment, F.Source, &P.PadBytes);
      P.Size = File.size();
      const FlashImage Read = ReadLoneFile(File, F.Source, Polarity);
      P.UiName = Read.LoneFile->UiName;
      for (const SectionNode &S : Read.LoneFile->Sections) {
        if (S.Type == EFI_SECTION_PEI_DEPEX && P.Depex.empty()) P.Depex = S.Depex;
      }
    }
    Out.Files.push_back(P);
  }
  const uint64_t Used = AlignUp(V.End(), 8);
  if (Top) {
    std::vector<uint8_t> File = VolumeTopFile(*Top, TopSource, Polarity);
    PlacedVolumeFile P;
    P.Source = TopSource;
    P.Name = VOLUME_TOP_FILE_GUID;
    P.Type = File.size() > 18 ? File[18] : 0;
    P.Offset = V.AddTop(File, TopSource);
    P.Size = File.size();
    Out.FreeBytes = P.Offset - Used;
    Out.Files.push_back(P);
  }
  Out.Bytes = V.Finish();
  if (!Top) Out.FreeBytes = Out.Bytes.size() > Used ? Out.Bytes.size() - Used : 0;
  return Out;
}

}  // namespace pulsetrail
