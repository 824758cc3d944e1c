// TrailDebugPrint end to end: formatting into the 254-character message
// buffer, then the trail. The trail's own rules are in boot_trail_test.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim/simulated.h"
#include "print/format.h"
#include "tests/trail/trail_expect.h"
#include "trail/debug_channel.h"
#include "trail/trail_map.h"

namespace {

using trailtest::Expect;
using trailtest::FirstDifference;
using trailtest::RecordedPorts;

const std::string GUID = "12345678-9ABC-DEF0-1122-334455667788";

#define EXPECT_PORTS(Want) EXPECT_EQ(FirstDifference((Want).Seq, RecordedPorts()), "")

// Leaves hex digits where the next call's stack frame will be, so that a read
// past the message buffer's text would pick them up instead of zeros.
__attribute__((noinline)) void SoakStack() {
  volatile char Soak[2048];
  for (size_t I = 0; I < sizeof Soak; ++I) Soak[I] = '7';
}

// The text is its own format: it holds no '%'.
void Print(const std::string &Text) {
  SoakStack();
  TrailDebugPrint(0x40, Text.c_str());
}

UINT32 Format(CHAR8 *Buffer, UINT32 Size, const CHAR8 *Fmt, ...) {
  VA_LIST Args;
  VA_START(Args, Fmt);
  UINT32 N = FormatToBuffer(Buffer, Size, Fmt, Args);
  VA_END(Args);
  return N;
}

class DebugChannel : public testing::Test {
 protected:
  void SetUp() override { sim::Reset(Cfg); }
  sim::Config Cfg;  // RTC: 25 December, 14:37
};

TEST_F(DebugChannel, PdResetIsFormattedAndLeavesNoTrace) {
  CHAR8 Buffer[TRAIL_MESSAGE_BUFFER];
  EXPECT_EQ(Format(Buffer, TRAIL_MESSAGE_SIZE, "PD Reset\n"), 10u);
  EXPECT_STREQ(Buffer, "PD Reset\r\n");

  TrailDebugPrint(0x40, "PD Reset\n");
  EXPECT_TRUE(sim::Current().Log.empty());
}

TEST_F(DebugChannel, NullFormatDoesNothing) {
  TrailDebugPrint(0x40, nullptr);
  TrailDebugPrint(0x80000000u, nullptr, 1, 2, 3);
  EXPECT_TRUE(sim::Current().Log.empty());
}

TEST_F(DebugChannel, EveryErrorLevelRecordsTheEntry) {
  for (UINT32 Level : {0x0u, 0x40u, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(Level);
    sim::Reset(Cfg);
    TrailDebugPrint(Level, "X.ENTRY([12345678-9ABC-DEF0-1122-334455667788])\n");
    EXPECT_PORTS(Expect().Record({0x12, 0x34, 0x56, 0x78, 0x9C}, Cfg, {0x0C, 0xCB, 0xA5}));
  }
}

TEST_F(DebugChannel, TheEntryIsReadFromTheFormattedText) {
  // The marker and the GUID arrive through arguments, not the format.
  TrailDebugPrint(0x40, "%a%a([%a])\n", "Mod", ".Entry", GUID.c_str());
  EXPECT_PORTS(Expect().Record({0x12, 0x34, 0x56, 0x78, 0x9C}, Cfg, {0x0C, 0xCB, 0xA5}));
}

TEST_F(DebugChannel, MarkersPastTheCutAt254AreNotSeen) {
  struct Case {
    size_t Pad;
    bool Recorded;
  } Cases[] = {{247, true}, {248, false}, {400, false}};
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Pad);
    sim::Reset(Cfg);
    Print(std::string(K.Pad, 'x') + ".ENTRY(");
    EXPECT_EQ(!sim::Current().Log.empty(), K.Recorded);
  }
}

TEST_F(DebugChannel, GuidTextAtTheEndOfAFullBuffer) {
  struct Case {
    const char *Name;
    std::string Tail;  // ends the message, or is cut at 254 characters
    size_t Length;     // characters of the message in all
    std::vector<uint8_t> Fingerprint;
  } Cases[] = {
      {"ordinary form, last character", "[" + GUID + "]", 254, {0x12, 0x34, 0x56, 0x78, 0x9C}},
      {"closing bracket cut off", "[" + GUID + "]", 255, {0, 0, 0, 0, 0}},
      // Dashes after every pair walk the reader to ']' and past the end of the
      // text: those positions count as non-hex characters.
      {"dashes after every pair",
       "[12-34-56-78-9A-BC-DE-F0-11-22-33-44-]",
       254,
       {0x12, 0x34, 0x56, 0x78, 0xE2}},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Name);
    sim::Reset(Cfg);
    const std::string Head = "Far.ENTRY(";
    Print(Head + std::string(K.Length - Head.size() - K.Tail.size(), ' ') + K.Tail);
    EXPECT_PORTS(Expect().Record(K.Fingerprint, Cfg, {0x0C, 0xCB, 0xA5}));
  }
}

TEST_F(DebugChannel, FirstBootOfThePeiCore) {
  Print("PEICORE.ENTRY([" + GUID + "])\n");
  EXPECT_PORTS(Expect()
                   .CmosRead(TRAIL_INIT_FLAG, 0)
                   .CmosZero({0x98, 0x99, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xCF})
                   .Scratch()
                   .CmosWrite(TRAIL_INIT_FLAG, 1)
                   .Record({0x12, 0x34, 0x56, 0x78, 0x9C}, Cfg, {0x0C, 0xCB, 0xA5}));
}

}  // namespace
