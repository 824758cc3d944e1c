// The run-in-place check: a TE or PE32 image in flash runs unrelocated only
// where it was rebased for, and only when its base keeps its sections'
// alignment there. A PE32 image that sits elsewhere but carries its
// relocations is not run in place: the core copies and relocates it first.
#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/image/bytes.h"
#include "tools/image/ffs.h"
#include "tools/image/pe.h"
#include "tools/image/te.h"
#include "tools/image/walk.h"

namespace pulsetrail::detail {

namespace {
void CheckSection(WalkState &W, const FileNode &F, SectionNode &S) {
  const FlashImage &I = W.Image;
  XipCheck &X = *S.Xip;
  X.InFlash = S.Space == IMAGE_SPACE;
  if (!X.InFlash) {
    X.NotChecked = "decompressed: loaded before it runs";
    return;
  }
  X.SitsAt = I.Address(S.DataOffset);
  // A deleted or not yet valid file is never run, so it is not checked.
  X.Checked = RunsInPlace(F.Type) && F.Valid();
  if (!RunsInPlace(F.Type)) {
    X.NotChecked = fmt::format("a {} file is loaded before it runs", FileTypeName(F.Type));
  } else if (!F.Valid()) {
    X.NotChecked = fmt::format("never run: {}", FfsStateProblem(F.StateBits));
  }
  const std::vector<uint8_t> &B = I.Bytes;
  std::vector<uint8_t> Image(B.begin() + S.DataOffset, B.begin() + S.DataOffset + S.DataSize);
  uint64_t BaseHere = X.SitsAt;
  if (X.Kind == "TE") {
    TeImage Te = ReadTe(Image, I.Name);
    std::vector<uint32_t> Rvas;
    for (const SectionHeader &H : Te.Sections) Rvas.push_back(H.VirtualAddress);
    X.Alignment = TeSectionAlignment(Rvas, FfsAlignmentBytes(F.Attributes));
    BaseHere = ImageBaseForHeaderAt(X.SitsAt, Te.Header.StrippedSize);
  } else {
    const PeImage Pe = ReadPe(Image, I.Name);
    X.Alignment = Pe.SectionAlignment;
    constexpr uint16_t RELOCS_STRIPPED = 0x0001;
    const bool Relocatable = Pe.Directory(DIRECTORY_BASE_RELOCATION).Size != 0 &&
                             (Pe.Characteristics & RELOCS_STRIPPED) == 0;
    if (X.Checked && X.SitsAt != X.RunsInPlaceAt && Relocatable) {
      X.Checked = false;
      X.NotChecked = fmt::format(
          "linked at 0x{:X}, elsewhere than it sits: the core loads and relocates it before it "
          "runs",
          X.RunsInPlaceAt);
    }
  }
  if (!X.Checked) return;
  if (X.SitsAt != X.RunsInPlaceAt) {
    X.Ok = false;
    W.Report(
        S.Problems,
        FieldProblem(S.DataOffset, std::string(X.Kind) + " image",
                     fmt::format("runs in place at 0x{:X} but sits at 0x{:X}; it was rebased for "
                                 "another place and would crash here",
                                 X.RunsInPlaceAt, X.SitsAt)));
  }
  if (X.Alignment > 1 && BaseHere % X.Alignment != 0) {
    X.Ok = false;
    W.Report(S.Problems,
             FieldProblem(S.DataOffset, std::string(X.Kind) + " image",
                          fmt::format("sitting here puts its image base at 0x{:X}, off its section "
                                      "alignment of 0x{:X}",
                                      BaseHere, X.Alignment)));
  }
}

void CheckSections(WalkState &W, const FileNode &F, std::vector<SectionNode> &Sections);
void CheckVolume(WalkState &W, VolumeNode &V) {
  for (FileNode &F : V.Files) CheckSections(W, F, F.Sections);
}
void CheckSections(WalkState &W, const FileNode &F, std::vector<SectionNode> &Sections) {
  for (SectionNode &S : Sections) {
    if (S.Xip) CheckSection(W, F, S);
    CheckSections(W, F, S.Sections);
    for (VolumeNode &V : S.Volumes) CheckVolume(W, V);
  }
}
}  // namespace

void CheckRunInPlace(WalkState &W) {
  for (VolumeNode &V : W.Image.Volumes) CheckVolume(W, V);
}

}  // namespace pulsetrail::detail
