// The reader against trails the real image wrote: the built firmware run on
// the emulated platform over several boots, and `pulsetrail emulate --cmos`
// as a user would run it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "tools/common/file_io.h"
#include "tools/emulate/boots.h"
#include "tools/emulate/image_file.h"
#include "tools/image/known_guids.h"
#include "tools/image/load.h"
#include "tools/trail/decode.h"
#include "tools/trail/names.h"
#include "tools/trail/volume_names.h"

namespace pulsetrail {
namespace {

// Made-up modules of a board; the last one is the image itself.
const emu::Announcer PEI_CORE{"PEICORE", "5C0E8C10-4D1B-4A6E-9F2B-7A3D1E0C9B11"};
const emu::Announcer PLATFORM{"PLATFORMPEI", "0B7D3E22-6C45-4F10-8A9E-2D4B6C8E0F33"};
const emu::Announcer MEMORY{"MEMORYINIT", "E1F2A3B4-C5D6-4E7F-8091-A2B3C4D5E6F7"};
// Built at run time: the image's GUID is itself a global of another file.
const emu::Announcer &Self() {
  static const emu::Announcer Module{"PULSETRAIL", GuidText(PULSETRAIL_MODULE_GUID)};
  return Module;
}

// Last points at a constant above or at the static inside Self(), not at the copies held in Plan,
// so it stays valid when the vector of boots is moved or returned.
struct Boot {
  emu::BootPlan Plan;
  const emu::Announcer *Last;  // the module entered last
};

// Last has to agree with the plan by hand: it is the end of After, or the end of Before when After
// is empty because the boot hangs early. All six dates differ, so a record taken from the wrong
// boot shows even where two boots end in the same module, as the fourth and the sixth do.
std::vector<Boot> Boots() {
  const emu::Announcer &Image = Self();
  auto Plan = [](const char *Title, emu::RtcTime Rtc, uint32_t Mode,
                 std::vector<emu::Announcer> Before, std::vector<emu::Announcer> After) {
    return emu::BootPlan{Title, Rtc, Mode, 0, std::move(Before), std::move(After)};
  };
  return {
      {Plan("new year's eve", {2026, 12, 31, 23, 59, 0}, 0x00, {PEI_CORE, PLATFORM}, {Image}),
       &Image},
      {Plan("hang after the core", {2027, 1, 1, 0, 0, 0}, 0x00, {PEI_CORE}, {}), &PEI_CORE},
      {Plan("S3 resume on a leap day", {2028, 2, 29, 12, 34, 0}, 0x11, {PEI_CORE, PLATFORM},
            {MEMORY}),
       &MEMORY},
      {Plan("hang in platform init", {2028, 7, 4, 9, 5, 0}, 0x00, {PEI_CORE, PLATFORM}, {}),
       &PLATFORM},
      {Plan("S4 resume", {2028, 10, 10, 19, 48, 0}, 0x05, {PEI_CORE}, {MEMORY, Image}), &Image},
      {Plan("hour 4, two registers", {2028, 11, 1, 4, 1, 0}, 0x00, {PEI_CORE, MEMORY}, {PLATFORM}),
       &PLATFORM},
  };
}

// The year and the seconds of the plan are not compared. The checks are EXPECTs, so one run
// reports all the fields that differ.
void ExpectRecord(const TrailRecord &Record, const Boot &B) {
  SCOPED_TRACE(B.Plan.Title);
  EXPECT_EQ(Record.Fingerprint, GuidTextFingerprint(B.Last->Guid));
  EXPECT_EQ(Record.Month, B.Plan.Rtc.Month);
  EXPECT_EQ(Record.Day, B.Plan.Rtc.Day);
  EXPECT_EQ(Record.Hour, B.Plan.Rtc.Hour);
  EXPECT_EQ(Record.Minute, B.Plan.Rtc.Minute);
  EXPECT_EQ(Record.Extra, 0);
  EXPECT_EQ(Record.Flags, 0u);
}

TEST(EmulatedBoots, ReaderAgreesWithTheImageBootAfterBoot) {
  emu::LoadedImage Image = emu::LoadImageFile(PT_FIRMWARE_FV);
  // Starts blank and is declared outside the loop because RunBoot updates it in place: a boot
  // finds the trail its predecessor left. A fresh array per boot would never build a history.
  std::array<uint8_t, 256> Cmos{};
  std::vector<Boot> All = Boots();
  for (size_t K = 0; K < All.size(); ++K) {
    SCOPED_TRACE(fmt::format("after boot {} ({})", K + 1, All[K].Plan.Title));
    emu::BootOutcome Outcome = emu::RunBoot(Image, emu::MachineConfig{}, All[K].Plan, Cmos);
    // Stops the test here, since the later boots would start from a broken trail and fail for no
    // reason of their own.
    ASSERT_FALSE(Outcome.Failed);

    TrailReport R = DecodeTrail(Outcome.CmosAfter);
    EXPECT_TRUE(R.Initialised);
    EXPECT_EQ(R.InitFlag, 1);
    EXPECT_FALSE(R.CountInvalid);
    // The history grows by one per boot up to three: K = 0 gives 0, K = 2 gives 2, K = 5 gives 3.
    size_t Kept = std::min<size_t>(K, 3);
    EXPECT_EQ(R.Count, Kept);
    ExpectRecord(R.Current, All[K]);
    // Has to be an ASSERT, because the loop below indexes Archived up to Kept.
    ASSERT_EQ(R.Archived.size(), Kept);
    // Oldest first: the boots just before this one, the newest last.
    for (size_t I = 0; I < Kept; ++I) {
      // For K = 5 and Kept = 3 this walks boots 2, 3 and 4; for K = 1 it is boot 0 alone.
      ExpectRecord(R.Archived[I], All[K - Kept + I]);
    }
  }
}

// The expected name is read from the volume itself, not written here, so the test follows whatever
// name the build gives the module.
TEST(EmulatedBoots, ImageNamedThroughTheBuiltVolume) {
  emu::LoadedImage Image = emu::LoadImageFile(PT_FIRMWARE_FV);
  std::array<uint8_t, 256> Cmos{};
  std::vector<Boot> All = Boots();
  emu::RunBoot(Image, emu::MachineConfig{}, All[0].Plan, Cmos);  // ends in the image itself

  std::string UiName;
  for (const auto &File : ListFirmwareFiles(ReadFile(PT_FIRMWARE_FV), PT_FIRMWARE_FV)) {
    // A plain string comparison, so both GUID texts need the same letter case and layout.
    if (File.NameText == Self().Guid) {
      UiName = File.UiName;
    }
  }
  // Empty if no file carries the image's GUID or if that file has no name; either way the search
  // below would prove nothing.
  ASSERT_FALSE(UiName.empty());

  NameTable Names;
  LoadVolumeNamesFile(Names, PT_FIRMWARE_FV);
  std::string Text = FormatTrailText(DecodeTrail(Cmos), &Names);
  // Matches the whole line with its indent and line end, so a name paired with another GUID does
  // not pass.
  EXPECT_NE(Text.find(fmt::format("          {}  {}\n", UiName, Self().Guid)), std::string::npos)
      << Text;
}

// `pulsetrail emulate --cmos FILE` twice: eight boots of its default
// scenario, the history full and rotated, read back from the saved file.
TEST(EmulatedBoots, DumpSavedByTheEmulateCommand) {
  // The process id keeps test programs that run at the same time out of each other's folder.
  std::filesystem::path Dir =
      std::filesystem::temp_directory_path() / ("trail-emulate-" + std::to_string(::getpid()));
  std::filesystem::create_directories(Dir);
  std::string Dump = (Dir / "cmos.bin").string();
  // The quotes keep paths with spaces in one piece. Standard output is dropped, while error
  // messages still reach the test log.
  std::string Command = fmt::format("'{}' emulate --image '{}' --cmos '{}' >/dev/null",
                                    PULSETRAIL_PROGRAM, PT_FIRMWARE_FV, Dump);
  // The dump is not created beforehand, so the first run starts without one and the second
  // continues from what it saved.
  ASSERT_EQ(std::system(Command.c_str()), 0) << Command;
  ASSERT_EQ(std::system(Command.c_str()), 0) << Command;

  std::string NamesFile = (Dir / "names.txt").string();
  {
    // The block closes the stream, which flushes the names to disk before LoadNamesFile reads
    // them.
    std::ofstream Out(NamesFile);
    for (const auto &Module : emu::ScenarioModules()) {
      Out << Module.Guid << " " << Module.Name << "\n";
    }
  }
  NameTable Names;
  LoadNamesFile(Names, NamesFile);
  nlohmann::json J = TrailJson(DecodeTrail(ReadFile(Dump), Dump), &Names, Dump);
  // Everything needed is in J by now; removing the folder before the checks cleans up even when
  // one of them fails.
  std::filesystem::remove_all(Dir);

  std::vector<emu::BootPlan> Plans = emu::DefaultScenario();
  ASSERT_GE(Plans.size(), 4u);
  // The same rule as Boot::Last: an empty After means the boot hung in Before, which must then
  // hold at least one module.
  auto LastModule = [](const emu::BootPlan &P) {
    return P.After.empty() ? P.Before.back() : P.After.back();
  };
  auto Expect = [&](const nlohmann::json &Record, const emu::BootPlan &P) {
    SCOPED_TRACE(P.Title);
    emu::Announcer Last = LastModule(P);
    TrailFingerprint F = GuidTextFingerprint(Last.Guid);
    EXPECT_EQ(Record["fingerprint"],
              fmt::format("{:02X} {:02X} {:02X} {:02X} {:02X}", F[0], F[1], F[2], F[3], F[4]));
    EXPECT_EQ(Record["time"], fmt::format("{:02}/{:02} {:02}:{:02}", P.Rtc.Month, P.Rtc.Day,
                                          P.Rtc.Hour, P.Rtc.Minute));
    EXPECT_EQ(Record["flags"], nlohmann::json::array());
    // Inside a lambda a failed ASSERT leaves just the lambda, so the remaining records are still
    // checked.
    ASSERT_FALSE(Record["names"].empty());
    EXPECT_EQ(Record["names"][0]["name"], Last.Name);
  };
  EXPECT_EQ(J["initialised"], true);
  // Stays at 3 although seven boots came before the current one.
  EXPECT_EQ(J["count"], 3);
  // The second run's boots, the last of them current.
  size_t N = Plans.size();
  Expect(J["current"], Plans[N - 1]);
  ASSERT_EQ(J["archived"].size(), 3u);
  for (size_t I = 0; I < 3; ++I) {
    Expect(J["archived"][I], Plans[N - 4 + I]);  // the three boots before the last
  }
}

}  // namespace
}  // namespace pulsetrail
