// The IA-32 host build of the debug channel on the simulated platform, driven
// by lines on standard input, so that a test can put the very same messages
// to it and to the image and compare the CMOS they leave:
//   cmos HEX512           set the 256 extended CMOS registers
//   rtc MM DD HH MM       set the RTC (binary values; the chip holds BCD)
//   entry NAME GUID       announce NAME's entry as the emulator's boots do
//   dump                  print the 256 registers as HEX512
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "sim/bcd.h"
#include "sim/simulated.h"
#include "trail/debug_channel.h"

namespace {

bool GuidFromText(const std::string &T, EFI_GUID &G) {
  unsigned D1, D2, D3, B[8];
  if (std::sscanf(T.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &D1, &D2, &D3, &B[0], &B[1],
                  &B[2], &B[3], &B[4], &B[5], &B[6], &B[7]) != 11) {
    return false;
  }
  G.Data1 = D1;
  G.Data2 = static_cast<UINT16>(D2);
  G.Data3 = static_cast<UINT16>(D3);
  for (int I = 0; I < 8; ++I) G.Data4[I] = static_cast<UINT8>(B[I]);
  return true;
}

}  // namespace

int main() {
  sim::Reset();
  std::string Line;
  while (std::getline(std::cin, Line)) {
    std::istringstream In(Line);
    std::string Word;
    In >> Word;
    auto &St = sim::Current();
    if (Word == "cmos") {
      std::string Hex;
      In >> Hex;
      if (Hex.size() != 512) return 2;
      for (int I = 0; I < 256; ++I) {
        St.ExtendedCmos[I] = static_cast<uint8_t>(std::stoul(Hex.substr(2 * I, 2), nullptr, 16));
      }
    } else if (Word == "rtc") {
      unsigned Mo, D, H, Mi;
      In >> Mo >> D >> H >> Mi;
      sim::Config Cfg = St.Cfg;
      Cfg.RtcMonthBcd = sim::ToBcd(Mo);
      Cfg.RtcDayBcd = sim::ToBcd(D);
      Cfg.RtcHourBcd = sim::ToBcd(H);
      Cfg.RtcMinuteBcd = sim::ToBcd(Mi);
      sim::Reboot(Cfg);
    } else if (Word == "entry") {
      std::string Name, GuidText;
      In >> Name >> GuidText;
      EFI_GUID G;
      if (!GuidFromText(GuidText, G)) return 2;
      if (Name == "PEICORE") {
        TrailDebugPrint(0x40, "PEICORE.ENTRY([%g])\n", &G);
      } else {
        TrailDebugPrint(0x40, "%a.ENTRY([%g])\n", Name.c_str(), &G);
      }
    } else if (Word == "dump") {
      for (uint8_t V : St.ExtendedCmos) std::printf("%02X", V);
      std::printf("\n");
      std::fflush(stdout);
    } else if (!Word.empty()) {
      return 2;
    }
  }
  return 0;
}
