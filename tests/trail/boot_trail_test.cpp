// The boot trail behind a module-entry message: exact CMOS and RTC traffic,
// archiving across boots, and what is left in CMOS afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim/simulated.h"
#include "tests/trail/trail_expect.h"
#include "trail/boot_trail.h"
#include "trail/trail_map.h"

namespace {

using trailtest::Expect;
using trailtest::FirstDifference;
using trailtest::RecordedPorts;

const std::string GUID = "12345678-9ABC-DEF0-1122-334455667788";
const std::string MODULE_ENTRY = "X.ENTRY([" + GUID + "])";
const std::string CORE_ENTRY = "PEICORE.ENTRY([" + GUID + "])";

void Record(const std::string &Text) { RecordEntryMessage(Text.c_str(), (UINT32)Text.size()); }

// Every register a distinct, non-zero value, so that a stray or missing copy
// shows.
void FillCmos(uint8_t Flag, uint8_t Count) {
  auto &Cmos = sim::Current().ExtendedCmos;
  for (unsigned R = 0; R < Cmos.size(); ++R) Cmos[R] = (uint8_t)(R * 7 + 3) | 1;
  Cmos[TRAIL_INIT_FLAG] = Flag;
  Cmos[TRAIL_COUNT] = Count;
}

std::array<uint8_t, TRAIL_SLOT_REGISTERS> Slot(const std::array<uint8_t, 256> &Cmos, uint32_t S) {
  std::array<uint8_t, TRAIL_SLOT_REGISTERS> Out;
  for (uint32_t P = 0; P < TRAIL_SLOT_REGISTERS; ++P) Out[P] = Cmos[TRAIL_SLOT_MAP[S][P]];
  return Out;
}

#define EXPECT_PORTS(Want) EXPECT_EQ(FirstDifference((Want).Seq, RecordedPorts()), "")

class BootTrail : public testing::Test {
 protected:
  void SetUp() override { sim::Reset(Cfg); }
  sim::Config Cfg;  // RTC: 25 December, 14:37 (BCD)
};

TEST_F(BootTrail, ModuleEntryOn25December1437WritesFingerprintTimeAndScratch) {
  Record(MODULE_ENTRY);
  EXPECT_PORTS(Expect().Record({0x12, 0x34, 0x56, 0x78, 0x9C}, Cfg, {0x0C, 0xCB, 0xA5}));
  const auto &Cmos = sim::Current().ExtendedCmos;
  EXPECT_EQ(Slot(Cmos, 0),
            (std::array<uint8_t, 9>{0x12, 0x34, 0x56, 0x78, 0x9C, 0, 0x0C, 0xCB, 0xA5}));
}

TEST_F(BootTrail, ModuleEntryLeavesFlagCountHistoryAndExtraRegisterAlone) {
  FillCmos(0, 2);
  const auto Before = sim::Current().ExtendedCmos;
  Record(MODULE_ENTRY);
  const auto &After = sim::Current().ExtendedCmos;
  for (unsigned R = 0; R < 256; ++R) {
    bool Written = (R >= 0xA0 && R <= 0xA7) || (R >= 0xC0 && R <= 0xCE) || R == 0x90 || R == 0x91;
    if (!Written) {
      EXPECT_EQ(After[R], Before[R]) << "register 0x" << std::hex << R;
    }
  }
}

TEST_F(BootTrail, OtherMessagesTouchNothing) {
  const std::string Cases[] = {
      "PD Reset\r\n", "", "ENTRY(", "X.ENTRY", "X ENTRY(", "PEICORE.ENTRY", "[" + GUID + "]"};
  for (const std::string &Text : Cases) {
    SCOPED_TRACE(Text);
    sim::Reset(Cfg);
    Record(Text);
    EXPECT_TRUE(sim::Current().Log.empty());
  }
}

TEST_F(BootTrail, LowerCaseMarkersAndMissingGuids) {
  struct Case {
    std::string Text;
    std::vector<uint8_t> Fingerprint;
  } Cases[] = {
      {"x.entry([" + GUID + "])", {0x12, 0x34, 0x56, 0x78, 0x9C}},
      {"Dxe.Entry([12345678-9abc-def0-1122-334455667788])", {0x12, 0x34, 0x56, 0x78, 0x9C}},
      // No bracketed GUID: the entry is still recorded, with a zero fingerprint.
      {"PEIM.ENTRY()", {0, 0, 0, 0, 0}},
      {"PEIM.ENTRY([" + GUID + ")", {0, 0, 0, 0, 0}},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Text);
    sim::Reset(Cfg);
    Record(K.Text);
    EXPECT_PORTS(Expect().Record(K.Fingerprint, Cfg, {0x0C, 0xCB, 0xA5}));
  }
}

TEST_F(BootTrail, TimeIsConvertedFromBcdAndPacked) {
  struct Case {
    uint8_t Month, Day, Hour, Minute;  // BCD, as the RTC holds them
    uint8_t A5, A6, A7;
  } Cases[] = {
      {0x12, 0x25, 0x14, 0x37, 0x0C, 0xCB, 0xA5},  // hour 14: 3 low in A6, 10b on top of A7
      {0x01, 0x01, 0x00, 0x00, 0x01, 0x08, 0x00},
      {0x12, 0x31, 0x23, 0x59, 0x0C, 0xFD, 0xFB},
      {0x06, 0x15, 0x03, 0x05, 0x06, 0x78, 0xC5},  // hour 3: nothing in A6, 11b on top of A7
      {0x07, 0x04, 0x04, 0x00, 0x07, 0x21, 0x00},  // hour 4: 1 in A6, 00b on top of A7
      // Non-BCD values go through the same arithmetic, truncated to 8 bits.
      {0x1A, 0xFF, 0x99, 0xFF, 20, 0x28, (uint8_t)((99 << 6) + 165)},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "month 0x" << (int)K.Month << " day 0x"
                                    << (int)K.Day << " hour 0x" << (int)K.Hour);
    Cfg.RtcMonthBcd = K.Month;
    Cfg.RtcDayBcd = K.Day;
    Cfg.RtcHourBcd = K.Hour;
    Cfg.RtcMinuteBcd = K.Minute;
    sim::Reset(Cfg);
    Record(MODULE_ENTRY);
    EXPECT_PORTS(Expect().Record({0x12, 0x34, 0x56, 0x78, 0x9C}, Cfg, {K.A5, K.A6, K.A7}));
  }
}

TEST_F(BootTrail, FirstBootClearsTheTrailAndSetsTheFlag) {
  FillCmos(0, 0x5A);
  const auto Before = sim::Current().ExtendedCmos;
  Record(CORE_ENTRY);
  EXPECT_PORTS(Expect()
                   .CmosRead(TRAIL_INIT_FLAG, 0)
                   .CmosZero({0x98, 0x99, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xCF})
                   .Scratch()
                   .CmosWrite(TRAIL_INIT_FLAG, 1)
                   .Record({0x12, 0x34, 0x56, 0x78, 0x9C}, Cfg, {0x0C, 0xCB, 0xA5}));
  const auto &After = sim::Current().ExtendedCmos;
  EXPECT_EQ(After[TRAIL_INIT_FLAG], 1);
  EXPECT_EQ(After[TRAIL_COUNT], 0);
  EXPECT_EQ(After[0xCF], 0);
  for (uint32_t S = 1; S < TRAIL_SLOTS; ++S) EXPECT_EQ(Slot(After, S), Slot(Before, S)) << S;
}

TEST_F(BootTrail, LaterBootsFillTheHistoryInTurn) {
  for (uint8_t Count : {0, 1, 2}) {
    SCOPED_TRACE(testing::Message() << "count " << (int)Count);
    sim::Reset(Cfg);
    FillCmos(0x5A, Count);  // any non-zero flag means initialised
    const auto Before = sim::Current().ExtendedCmos;
    const uint32_t Target = Count + 1u;
    Record(CORE_ENTRY);
    EXPECT_PORTS(Expect()
                     .CmosRead(TRAIL_INIT_FLAG, 0x5A)
                     .CmosRead(TRAIL_COUNT, Count)
                     .CmosWrite(TRAIL_COUNT, Count + 1)
                     .Copy(0, Target, Before)
                     .Record({0x12, 0x34, 0x56, 0x78, 0x9C}, Cfg, {0x0C, 0xCB, 0xA5}));
    const auto &After = sim::Current().ExtendedCmos;
    EXPECT_EQ(After[TRAIL_COUNT], Count + 1);
    EXPECT_EQ(After[TRAIL_INIT_FLAG], 0x5A);
    // The whole slot moves, the extra register (0xCF) included.
    EXPECT_EQ(Slot(After, Target), Slot(Before, 0));
    for (uint32_t S = 1; S < TRAIL_SLOTS; ++S) {
      if (S != Target) {
        EXPECT_EQ(Slot(After, S), Slot(Before, S)) << S;
      }
    }
    EXPECT_EQ(After[0xCF], Before[0xCF]);
  }
}

TEST_F(BootTrail, FullHistoryDropsTheOldestAndKeepsTheCount) {
  for (uint8_t Count : {3, 7, 0xFF}) {
    SCOPED_TRACE(testing::Message() << "count " << (int)Count);
    sim::Reset(Cfg);
    FillCmos(1, Count);
    const auto Before = sim::Current().ExtendedCmos;
    Record(CORE_ENTRY);
    EXPECT_PORTS(Expect()
                     .CmosRead(TRAIL_INIT_FLAG, 1)
                     .CmosRead(TRAIL_COUNT, Count)
                     .Copy(2, 1, Before)
                     .Copy(3, 2, Before)
                     .Copy(0, 3, Before)
                     .Record({0x12, 0x34, 0x56, 0x78, 0x9C}, Cfg, {0x0C, 0xCB, 0xA5}));
    const auto &After = sim::Current().ExtendedCmos;
    EXPECT_EQ(After[TRAIL_COUNT], Count);
    EXPECT_EQ(Slot(After, 1), Slot(Before, 2));
    EXPECT_EQ(Slot(After, 2), Slot(Before, 3));
    EXPECT_EQ(Slot(After, 3), Slot(Before, 0));
  }
}

// Five boots from a cleared CMOS, each with the PEI core's entry and one
// module's entry at its own minute: the history holds the last module of
// each earlier boot, oldest first, three deep.
TEST_F(BootTrail, HistoryAcrossBoots) {
  auto Minute = [](int Boot) { return (uint8_t)(0x10 + Boot); };  // BCD 10..14
  auto Guid = [](int Boot) {
    return "[0000000" + std::to_string(Boot) + "-0000-0000-0000-000000000000]";
  };
  for (int Boot = 0; Boot < 5; ++Boot) {
    Cfg.RtcMinuteBcd = Minute(Boot);
    if (Boot == 0)
      sim::Reset(Cfg);
    else
      sim::Reboot(Cfg);
    Record("PEICORE.ENTRY(" + Guid(9) + ")");
    Record("MyPeim.ENTRY(" + Guid(Boot) + ")");

    const auto &Cmos = sim::Current().ExtendedCmos;
    SCOPED_TRACE(testing::Message() << "boot " << Boot);
    EXPECT_EQ(Cmos[TRAIL_INIT_FLAG], 1);
    int Held = Boot < 3 ? Boot : 3;
    EXPECT_EQ(Cmos[TRAIL_COUNT], Held);
    EXPECT_EQ(Cmos[0xA3], Boot);
    for (int S = 1; S <= Held; ++S) {
      int Earlier = Boot - Held + S - 1;
      EXPECT_EQ(Cmos[TRAIL_SLOT_MAP[S][3]], Earlier) << "slot " << S;
      EXPECT_EQ(Cmos[TRAIL_SLOT_MAP[S][4]], Earlier) << "slot " << S;  // the sum byte
      EXPECT_EQ(Cmos[TRAIL_SLOT_MAP[S][TRAIL_POS_HOUR_MINUTE]], (uint8_t)((14 << 6) + 10 + Earlier))
          << "slot " << S;
    }
  }
}

// The simulated power cut that fault-injection runs use: writes after the
// Nth are lost, and the next boot's PEI-core entry still finds the flag clear.
TEST_F(BootTrail, PowerCutAfterSomeWritesLeavesThemAloneInCmos) {
  Cfg.CutAfterCmosWrites = 3;
  sim::Reset(Cfg);
  FillCmos(0, 9);
  const auto Before = sim::Current().ExtendedCmos;
  Record(CORE_ENTRY);
  const auto &Cut = sim::Current().ExtendedCmos;
  EXPECT_EQ(Cut[0x98], 0);
  EXPECT_EQ(Cut[0x99], 0);
  EXPECT_EQ(Cut[0xA0], 0);
  for (unsigned R = 0; R < 256; ++R) {
    if (R != 0x98 && R != 0x99 && R != 0xA0) {
      EXPECT_EQ(Cut[R], Before[R]) << std::hex << R;
    }
  }
  EXPECT_EQ(sim::Current().CmosWritesLanded, 3u);

  Cfg.CutAfterCmosWrites.reset();
  sim::Reboot(Cfg);
  Record(CORE_ENTRY);
  const auto &Recovered = sim::Current().ExtendedCmos;
  EXPECT_EQ(Recovered[TRAIL_INIT_FLAG], 1);
  EXPECT_EQ(Slot(Recovered, 0),
            (std::array<uint8_t, 9>{0x12, 0x34, 0x56, 0x78, 0x9C, 0, 0x0C, 0xCB, 0xA5}));
}

}  // namespace
