// The same boot-trail messages through the image on the emulated platform
// and through the IA-32 host build on the simulated one leave the same 256
// extended CMOS registers.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "tools/emulate/boots.h"
#include "tools/emulate/calls.h"
#include "tools/emulate/image_file.h"

namespace pulsetrail::emu {
namespace {

using Cmos = std::array<uint8_t, 256>;

// Writes register 0 first, two upper-case digits per register, 512 characters in all. This is the
// form the host runner's dump prints and its cmos command reads, so the strings can be compared or
// sent as they are.
std::string Hex(const Cmos &C) {
  std::string Out;
  char B[3];
  for (uint8_t V : C) {
    std::snprintf(B, sizeof B, "%02X", V);
    Out += B;
  }
  return Out;
}

// Feeds Script to the host runner and returns the lines it printed.
std::vector<std::string> RunHost(const std::string &Script) {
  // The process id in the name keeps test processes running side by side from overwriting each
  // other's script.
  auto Input = std::filesystem::temp_directory_path() /
               ("pt-host-trail-" + std::to_string(::getpid()) + ".txt");
  // The temporary stream is destroyed at the end of this statement, so the script is flushed and
  // closed before the shell opens it.
  std::ofstream(Input) << Script;
  std::string Command = std::string(PT_HOST_TRAIL_RUNNER) + " < " + Input.string();
  FILE *P = ::popen(Command.c_str(), "r");
  std::vector<std::string> Lines;
  char Buffer[1024];
  // A dump line is 512 digits and a newline, so it fits the buffer and one fgets gives one line.
  // If popen failed, the loop is skipped and the status below becomes -1.
  while (P && std::fgets(Buffer, sizeof Buffer, P)) {
    std::string L(Buffer);
    while (!L.empty() && (L.back() == '\n' || L.back() == '\r')) L.pop_back();
    Lines.push_back(L);
  }
  int Status = P ? ::pclose(P) : -1;
  std::filesystem::remove(Input);
  EXPECT_EQ(Status, 0) << "host runner failed on:\n" << Script;
  return Lines;
}

std::string RtcLine(const RtcTime &T) {
  return "rtc " + std::to_string(T.Month) + " " + std::to_string(T.Day) + " " +
         std::to_string(T.Hour) + " " + std::to_string(T.Minute) + "\n";
}

// The script grows boot by boot and goes to a single runner process at the end. Each boot ends in
// one dump, so the lines line up with FromImage by position.
TEST(HostParity, DefaultBootsLeaveTheSameTrail) {
  const LoadedImage Image = LoadImageFile(PT_FIRMWARE_DIR "/pulsetrail.fv");
  Cmos State{};
  std::vector<std::string> FromImage;
  std::string Script;
  for (const BootPlan &P : DefaultScenario()) {
    BootOutcome B = RunBoot(Image, MachineConfig{}, P, State);
    ASSERT_FALSE(B.Failed);
    FromImage.push_back(Hex(B.CmosAfter));
    Script += RtcLine(P.Rtc);
    for (const auto &A : P.Before) Script += "entry " + A.Name + " " + A.Guid + "\n";
    for (const auto &A : P.After) Script += "entry " + A.Name + " " + A.Guid + "\n";
    Script += "dump\n";
  }
  EXPECT_EQ(RunHost(Script), FromImage);
}

TEST(HostParity, ArchivingFromEveryCountLeavesTheSameTrail) {
  const LoadedImage Image = LoadImageFile(PT_FIRMWARE_DIR "/pulsetrail.fv");
  const RtcTime When{2026, 2, 29, 4, 5, 0};  // hour 4: the hour spreads over two registers
  const std::string Guid = "12345678-9ABC-DEF0-1122-334455667788";
  std::string Script;
  std::vector<std::string> FromImage;
  struct Start {
    uint8_t Flag, Count;
  } const Starts[] = {{0, 0}, {0, 3}, {1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 7}, {0x5A, 0xFF}};
  for (const auto &S : Starts) {
    Cmos Initial;
    // 7 is odd, so the 256 registers all start with different values and a copy from the wrong one
    // shows. Register 0xA0, for example, gets 160 * 7 + 3 = 1123, which is 0x63 in a byte.
    for (int R = 0; R < 256; ++R) Initial[R] = static_cast<uint8_t>(R * 7 + 3);
    Initial[0x98] = S.Flag;
    Initial[0x99] = S.Count;
    for (const char *Name : {"PEICORE", "X"}) {
      MachineConfig Cfg;
      Cfg.Rtc = When;
      auto M = MakeMachine(Image, Cfg);
      M->ExtendedCmos() = Initial;
      std::string Format =
          std::string(Name) == "PEICORE" ? "PEICORE.ENTRY([%g])\n" : "%a.ENTRY([%g])\n";
      std::vector<Arg> Args;
      // The PEICORE format spells the name out and takes only the GUID; the other format needs the
      // name first, for its %a.
      if (std::string(Name) != "PEICORE") Args.push_back(Arg::Text(Name));
      Args.push_back(Arg::Blob(GuidBytes(Guid)));
      CallResult R = CallTrailDebugPrint(*M, 0x40, Format, Args);
      ASSERT_FALSE(R.Failure) << R.Failure->What;
      FromImage.push_back(Hex(M->ExtendedCmos()));
      // The cmos line comes first in every case, so nothing the previous case left in the
      // registers carries over. Eight starts with two names give 16 dumps.
      Script +=
          "cmos " + Hex(Initial) + "\n" + RtcLine(When) + "entry " + Name + " " + Guid + "\ndump\n";
    }
  }
  EXPECT_EQ(RunHost(Script), FromImage);
}

}  // namespace
}  // namespace pulsetrail::emu
