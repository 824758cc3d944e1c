// An IA-32 host program that links the ELF channel library through its C
// header, on the simulated platform's ports, driven by lines on standard
// input, so that a test can put the same messages to it and to the image:
//   cmos HEX512           set the 256 extended CMOS registers
//   rtc MM DD HH MM       set the RTC (binary values; the chip holds BCD)
//   entry NAME GUID       TrailDebugPrint(0x40, "%a.ENTRY([%g])\n", NAME, &GUID)
//   format TEXT           FormatVariadic of TEXT into 64 characters: prints
//                         the count and the text
//   dump                  print the 256 extended CMOS registers as HEX512
// The simulated backend comes before the library on the link line, so its
// port functions stand in for the library's hardware member.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "channel/pulsetrail_channel.h"
#include "sim/simulated.h"

namespace {

uint8_t Bcd(unsigned V) { return static_cast<uint8_t>((V / 10) << 4 | (V % 10)); }

// The GUID as the EFI_GUID record lies in memory: 32-, 16-, 16-bit fields
// little-endian, then eight bytes.
bool GuidFromText(const std::string &T, uint8_t (&G)[16]) {
  unsigned D1, D2, D3, B[8];
  if (std::sscanf(T.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &D1, &D2, &D3, &B[0], &B[1],
                  &B[2], &B[3], &B[4], &B[5], &B[6], &B[7]) != 11) {
    return false;
  }
  for (int I = 0; I < 4; ++I) G[I] = static_cast<uint8_t>(D1 >> (8 * I));
  G[4] = static_cast<uint8_t>(D2), G[5] = static_cast<uint8_t>(D2 >> 8);
  G[6] = static_cast<uint8_t>(D3), G[7] = static_cast<uint8_t>(D3 >> 8);
  for (int I = 0; I < 8; ++I) G[8 + I] = static_cast<uint8_t>(B[I]);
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
    if (Word == "cmos") {
      std::string Hex;
      In >> Hex;
      if (Hex.size() != 512) return 2;
      for (int I = 0; I < 256; ++I) {
        sim::Current().ExtendedCmos[I] =
            static_cast<uint8_t>(std::stoul(Hex.substr(2 * I, 2), nullptr, 16));
      }
    } else if (Word == "rtc") {
      unsigned Mo, D, H, Mi;
      In >> Mo >> D >> H >> Mi;
      sim::Config Cfg = sim::Current().Cfg;
      Cfg.RtcMonthBcd = Bcd(Mo);
      Cfg.RtcDayBcd = Bcd(D);
      Cfg.RtcHourBcd = Bcd(H);
      Cfg.RtcMinuteBcd = Bcd(Mi);
      sim::Reboot(Cfg);
    } else if (Word == "entry") {
      std::string Name, Text;
      In >> Name >> Text;
      uint8_t G[16];
      if (!GuidFromText(Text, G)) return 2;
      TrailDebugPrint(0x40, "%a.ENTRY([%g])\n", Name.c_str(), G);
    } else if (Word == "format") {
      std::string Text;
      std::getline(In >> std::ws, Text);
      char Buffer[64];
      uint32_t Count = FormatVariadic(Buffer, sizeof Buffer, 0, Text.c_str(), 0x2A, 0x2B);
      std::printf("%u %s\n", Count, Buffer);
    } else if (Word == "dump") {
      for (uint8_t V : sim::Current().ExtendedCmos) std::printf("%02X", V);
      std::printf("\n");
    } else if (!Word.empty()) {
      return 2;
    }
    std::fflush(stdout);
  }
  return 0;
}
