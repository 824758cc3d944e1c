// The ELF channel library linked into an IA-32 host program leaves, register
// for register, the trail the image's own channel leaves on the emulated
// platform for the same messages, from the same CMOS and RTC.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <fmt/core.h>

#include "tools/emulate/boots.h"
#include "tools/emulate/calls.h"
#include "tools/emulate/image_file.h"

namespace pulsetrail::emu {
namespace {

using Cmos = std::array<uint8_t, 256>;

// Two upper-case digits per register, 512 in all, just as the runner's dump prints them, so banks
// can be compared as text and fed back through its cmos command.
std::string Hex(const Cmos &C) {
  std::string Out;
  char B[3];
  for (uint8_t V : C) {
    std::snprintf(B, sizeof B, "%02X", V);
    Out += B;
  }
  return Out;
}

std::vector<std::string> RunElfProgram(const std::string &Script) {
  // The process id keeps test programs that run side by side off each other's script.
  auto Input = std::filesystem::temp_directory_path() /
               ("pt-elf-trail-" + std::to_string(::getpid()) + ".txt");
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before the runner opens it.
  std::ofstream(Input) << Script;
  FILE *P = ::popen((std::string(PT_ELF_TRAIL_RUNNER) + " < " + Input.string()).c_str(), "r");
  std::vector<std::string> Lines;
  // Room for a whole dump line of 512 digits and its newline, so fgets does not split it.
  char Buffer[1100];
  while (P && std::fgets(Buffer, sizeof Buffer, P)) {
    std::string L(Buffer);
    while (!L.empty() && (L.back() == '\n' || L.back() == '\r')) L.pop_back();
    Lines.push_back(L);
  }
  // The runner exits with 2 on a line it cannot parse. EXPECT rather than ASSERT, since this
  // function returns a value and still has to remove the file.
  EXPECT_EQ(P ? ::pclose(P) : -1, 0) << "the ELF runner failed on:\n" << Script;
  std::filesystem::remove(Input);
  return Lines;
}

std::string RtcLine(const RtcTime &T) {
  return fmt::format("rtc {} {} {} {}\n", T.Month, T.Day, T.Hour, T.Minute);
}

// The level and format must match the runner's entry command, or the two trails would differ for
// that reason alone.
CallResult Announce(Machine &M, const std::string &Name, const std::string &Guid) {
  return CallTrailDebugPrint(M, 0x40, "%a.ENTRY([%g])\n",
                             {Arg::Text(Name), Arg::Blob(GuidBytes(Guid))});
}

TEST(ChannelLibrary, ElfArchiveInAHostProgramLeavesTheImagesTrail) {
  const LoadedImage Image = LoadImageFile(PT_FIRMWARE_DIR "/pulsetrail.fv");
  std::string Script;
  std::vector<std::string> FromImage;
  // The emulator's boots one after another (a new boot, history moving up),
  // then single entries from odd starting states.
  Cmos State{};
  for (const BootPlan &P : DefaultScenario()) {
    MachineConfig Cfg;
    Cfg.Rtc = P.Rtc;
    auto M = MakeMachine(Image, Cfg);
    // Each boot gets a new machine, so the bank is carried over by hand. The runner needs no cmos
    // line here: it starts from zeros as well, and its rtc command keeps the extended bank.
    M->ExtendedCmos() = State;
    Script += RtcLine(P.Rtc);
    for (const auto *List : {&P.Before, &P.After}) {
      for (const Announcer &A : *List) {
        CallResult R = Announce(*M, A.Name, A.Guid);
        ASSERT_FALSE(R.Failure) << R.Failure->What;
        Script += "entry " + A.Name + " " + A.Guid + "\n";
      }
    }
    State = M->ExtendedCmos();
    FromImage.push_back(Hex(State));
    Script += "dump\n";
  }
  struct Start {
    uint8_t Flag, Count;
  } const Starts[] = {{0, 0}, {1, 3}, {1, 7}, {0x5A, 0xFF}};
  const RtcTime When{2026, 2, 29, 4, 5, 0};
  for (const Start &S : Starts) {
    Cmos Initial;
    // Multiplying by the odd number 7 gives each register a different value modulo 256 (3, 10, 17
    // and so on), so a stray or misplaced write shows.
    for (int R = 0; R < 256; ++R) Initial[R] = static_cast<uint8_t>(R * 7 + 3);
    Initial[0x98] = S.Flag;
    Initial[0x99] = S.Count;
    for (const char *Name : {"PEICORE", "hello"}) {
      MachineConfig Cfg;
      Cfg.Rtc = When;
      auto M = MakeMachine(Image, Cfg);
      M->ExtendedCmos() = Initial;
      CallResult R = Announce(*M, Name, "4E8C1A01-5B2D-4C3E-8F10-0A1B2C3D4E01");
      ASSERT_FALSE(R.Failure) << R.Failure->What;
      FromImage.push_back(Hex(M->ExtendedCmos()));
      // The cmos line puts the runner back to the same start for each name; the rtc line after it
      // does not disturb the bank.
      Script += "cmos " + Hex(Initial) + "\n" + RtcLine(When) + "entry " + Name +
                " 4E8C1A01-5B2D-4C3E-8F10-0A1B2C3D4E01\ndump\n";
    }
  }
  EXPECT_EQ(RunElfProgram(Script), FromImage);
}

TEST(ChannelLibrary, ElfArchiveFormatsThroughTheHeader) {
  // The runner passes 0x2A and 0x2B: 42 in decimal, 2B in hexadecimal, and seven characters with
  // the brackets and the bar.
  EXPECT_EQ(RunElfProgram("format [%d|%x]\n"), std::vector<std::string>{"7 [42|2B]"});
}

}  // namespace
}  // namespace pulsetrail::emu
