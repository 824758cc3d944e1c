// Fuzzes the flash edits: a few inserts, replaces and removes in a row on
// the image the input carries. The first EDIT_SCRIPT bytes of the input
// say what to do, the rest is the image (the seeds are volumes and flash
// images the project's builders make). Every edit that succeeds must leave
// every byte outside the range it reports as written unchanged, keep that
// range inside the volume it names, keep the image's size, and give an
// image that reads back with no problem in that volume when it had none.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/targets/parser_check.h"
#include "tools/image/flash.h"
#include "tools/image/flash_edit.h"
#include "tools/image/peim_input.h"
#include "tools/image/tests/board_image.h"

namespace {

using namespace pulsetrail;

constexpr size_t EDIT_SCRIPT = 8;  // four edits of two bytes each

// Names the inserted PEIMs take: a fixed one, or one of the image's files.
Guid PickName(const FlashImage &Image, uint8_t Pick) {
  std::vector<Guid> Names;
  ForEachFile(Image.Volumes,
              [&](const FileNode &F, const VolumeNode &) { Names.push_back(F.Name); });
  if (Names.empty() || (Pick & 0x80)) {
    Guid G = GuidFromText("5E1F0C2A-9B3D-4E77-8A11-6C2D3E4F5A60");
    G.Bytes[15] = Pick;
    return G;
  }
  return Names[Pick % Names.size()];
}

// The PEIM an insert or replace brings: one of the tests' tiny PE32 images
// read as `insert` reads its input, made once for each seed byte and
// alignment (a run asks for the same 512 over and over) and given the name
// picked for the edit, which is all the name argument of the reader does.
PeimInput PickPeim(uint8_t Pick, bool Wide, const Guid &Name) {
  static std::array<std::optional<PeimInput>, 512> Made;
  std::optional<PeimInput> &Slot = Made[Pick * 2u + (Wide ? 1 : 0)];
  if (!Slot) {
    const std::vector<uint8_t> Pe = test::MakeTinyPe(Pick, Wide ? 0x20 : 0x10);
    Slot = ReadPeimInput(Pe, "peim.efi", std::nullopt, "Fuzzed");
  }
  PeimInput Peim = *Slot;
  Peim.Name = Name;
  return Peim;
}

bool VolumeClean(const FlashImage &Image, size_t Index) {
  return Index < Image.Volumes.size() && !Image.Volumes[Index].Damaged();
}

void CheckEdit(const FlashImage &Before, const EditResult &R) {
  const std::vector<uint8_t> &Old = Before.Bytes, &New = R.Image;
  if (New.size() != Old.size()) fuzz::Broken("the edit changed the image's size", "");
  if (R.Volume >= Before.Volumes.size()) fuzz::Broken("the edit names no volume of the image", "");
  const VolumeNode &V = Before.Volumes[R.Volume];
  // An edit may change nothing (the file was there already, byte for byte).
  if (R.ChangedStart > R.ChangedEnd ||
      (R.ChangedStart < R.ChangedEnd &&
       (R.ChangedStart < V.Offset || R.ChangedEnd > V.Offset + V.Length))) {
    fuzz::Broken("the range written lies outside its volume",
                 std::to_string(R.ChangedStart) + "-" + std::to_string(R.ChangedEnd) + " volume " +
                     std::to_string(R.Volume) + " at " + std::to_string(V.Offset) + "+" +
                     std::to_string(V.Length));
  }
  for (size_t I = 0; I < Old.size(); ++I) {
    if ((I < R.ChangedStart || I >= R.ChangedEnd) && Old[I] != New[I]) {
      fuzz::Broken("a byte outside the range written changed", std::to_string(I));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < EDIT_SCRIPT) return 0;
  const uint8_t *Script = Data;
  std::vector<uint8_t> Bytes(Data + EDIT_SCRIPT, Data + Size);
  FlashImage Image;
  if (!fuzz::Accepts([&] { Image = ReadFlashImage(Bytes, fuzz::INPUT_NAME); })) return 0;
  for (size_t Step = 0; Step < EDIT_SCRIPT; Step += 2) {
    const uint8_t What = Script[Step], Pick = Script[Step + 1];
    VolumeChoice Choice;
    if (What & 0x04) Choice.Index = (What >> 3) & 3;
    EditResult R;
    const bool Done = fuzz::Accepts([&] {
      switch (What & 3) {
        case 0:
        case 1: {
          const PeimInput Peim = PickPeim(Pick, (What & 0x20) != 0, PickName(Image, Pick));
          R = (What & 3) == 0 ? InsertPeim(Image, Peim, Choice)
                              : ReplacePeim(Image, Peim, Choice, (What & 0x40) != 0);
          break;
        }
        default: R = RemoveFile(Image, GuidText(PickName(Image, Pick)), Choice); break;
      }
    });
    if (!Done) continue;
    CheckEdit(Image, R);
    FlashImage After = ReadFlashImage(R.Image, fuzz::INPUT_NAME, Image.Base);
    if (VolumeClean(Image, R.Volume) && !VolumeClean(After, R.Volume)) {
      const std::vector<std::string> Problems = After.AllProblems();
      fuzz::Broken("an edit damaged the volume it wrote", Problems.empty() ? "" : Problems[0]);
    }
    Image = std::move(After);
  }
  return 0;
}
