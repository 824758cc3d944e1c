// The device model: the CMOS banks' port protocol both ways, the RTC's BCD
// view, the power cut, the pad register and the counter's log.
#include <gtest/gtest.h>

#include <vector>

#include "sim/bcd.h"
#include "sim/cmos.h"
#include "sim/devices.h"

namespace {

using sim::AccessKind;

// Drives a model with port accesses as the code under test would.
void Drive(sim::Devices &D, const std::vector<sim::PortAccess> &Ports) {
  // A refused access fails the running test but returns only from this helper, so the caller
  // carries on with its own checks.
  for (const sim::PortAccess &P : Ports) {
    if (P.Write) {
      ASSERT_TRUE(D.PortOut(P.Port, P.Value));
    } else {
      // Only the presence of an answer is checked here. The value the table names for a read is
      // compared later, through the log.
      ASSERT_TRUE(D.PortIn(P.Port).has_value());
    }
  }
}

// Each register access is a pair of port accesses, the index and then the data, and the pairs are
// joined in the order given.
std::vector<sim::PortAccess> Cat(std::initializer_list<std::array<sim::PortAccess, 2>> Pairs) {
  std::vector<sim::PortAccess> Out;
  for (const auto &P : Pairs) Out.insert(Out.end(), P.begin(), P.end());
  return Out;
}

// Register operations are worked out from raw port traffic by following the index last written to
// port 0x72. An index write alone gives no operation, and each access to port 0x73 gives one for
// the register selected at that moment.
TEST(CmosProtocol, RegisterAccessesOfAPortLog) {
  using P = sim::PortAccess;
  struct Case {
    const char *Name;
    std::vector<P> Ports;
    std::vector<sim::CmosOp> Ops;
    const char *Written;
  } Cases[] = {
      {"write then read back",
       Cat({sim::ExtendedWrite(0xA0, 7), sim::ExtendedRead(0xA0, 7)}),
       {{true, 0xA0, 7}, {false, 0xA0, 7}},
       "0xA0"},
      {"a second data write reuses the index",
       {{true, 0x72, 0x99}, {true, 0x73, 1}, {true, 0x73, 2}},
       {{true, 0x99, 1}, {true, 0x99, 2}},
       "0x99"},
      {"the last of two index writes counts",
       {{true, 0x72, 0x10}, {true, 0x72, 0x11}, {true, 0x73, 5}},
       {{true, 0x11, 5}},
       "0x11"},
      {"the standard bank is not the extended one",
       Cat({sim::RtcRead(sim::RTC_STATUS_B, 0x02), sim::ExtendedWrite(0x98, 1)}),
       {{true, 0x98, 1}},
       "0x98"},
      {"runs fold into ranges",
       Cat({sim::ExtendedWrite(0xA2, 0), sim::ExtendedWrite(0xA0, 0), sim::ExtendedWrite(0xA1, 0),
            sim::ExtendedWrite(0x99, 0), sim::ExtendedWrite(0xA0, 1), sim::ExtendedRead(0xB0, 0),
            sim::ExtendedWrite(0xFF, 0)}),
       {{true, 0xA2, 0},
        {true, 0xA0, 0},
        {true, 0xA1, 0},
        {true, 0x99, 0},
        {true, 0xA0, 1},
        {false, 0xB0, 0},
        {true, 0xFF, 0}},
       "0x99 0xA0-0xA2 0xFF"},
      {"nothing written", Cat({sim::ExtendedRead(0x98, 0)}), {{false, 0x98, 0}}, ""},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Name);
    // A new model for each case keeps the selected index, register contents and log of one case
    // out of the next.
    sim::Devices D;
    Drive(D, K.Ports);
    // The log must repeat the driven accesses exactly, including the values read, so a read row
    // also proves what the model returned: 7 from 0xA0 after 7 was written there.
    EXPECT_EQ(sim::PortAccesses(D.Log), K.Ports);
    EXPECT_EQ(sim::CmosOps(D.Log), K.Ops);
    // Ranges come out sorted, without duplicates and without registers that were only read: writes
    // to A2, A0, A1, 99, A0 and FF with a read of B0 give "0x99 0xA0-0xA2 0xFF".
    EXPECT_EQ(sim::RegisterRanges(sim::WrittenRegisters(D.Log)), K.Written);
  }
}

TEST(CmosProtocol, APowerCutDropsLaterDataWrites) {
  sim::Devices D;
  // The limit counts data writes that land, not port accesses, so the index writes do not use it
  // up.
  D.CutAfterCmosWrites = 1;
  Drive(D, Cat({sim::ExtendedWrite(0xA0, 1), sim::ExtendedWrite(0xA1, 2)}));
  EXPECT_EQ(D.ExtendedCmos[0xA0], 1);
  EXPECT_EQ(D.ExtendedCmos[0xA1], 0);
  // Two register writes make four log entries: the indexes at 0 and 2, the data at 1 and 3. The
  // size is asserted first because the lines below index the log.
  ASSERT_EQ(D.Log.size(), 4u);
  EXPECT_EQ(D.Log[1].Extra, 0u);
  EXPECT_EQ(D.Log[3].Extra, 1u);  // dropped, yet still an attempted write
  EXPECT_EQ(sim::WrittenRegisters(D.Log), (std::vector<uint8_t>{0xA0, 0xA1}));
}

TEST(Devices, AbsentPortsAreRefusedAndNotLogged) {
  sim::Devices D;
  EXPECT_FALSE(D.PortIn(0x80).has_value());
  EXPECT_FALSE(D.PortOut(0x74, 1));
  // This has to come before the accepted accesses below, which do add to the log.
  EXPECT_TRUE(D.Log.empty());
  // Bit 7 of the RTC index masks NMI; it does not select a register.
  ASSERT_TRUE(D.PortOut(0x70, 0x80 | 0x0B));
  EXPECT_EQ(D.PortIn(0x71), 0x02);
}

// The times given hold no weekday, so the model has to derive it from the date: 25 December 2026
// is a Friday, which is 6 when Sunday is 1.
TEST(Rtc, BinaryTimeShownInBcd) {
  struct Case {
    sim::RtcTime T;
    uint8_t Weekday;  // 1 = Sunday
  } Cases[] = {
      {{2026, 12, 25, 14, 37, 9}, 6}, {{2028, 2, 29, 4, 5, 59}, 3}, {{1999, 1, 1, 0, 0, 0}, 6}};
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.T.Year);
    sim::Devices D;
    D.SetRtc(K.T);
    // The index has to be written before each read, since port 0x71 answers for whichever register
    // port 0x70 selected last.
    auto Reg = [&](uint8_t R) {
      D.PortOut(0x70, R);
      return *D.PortIn(0x71);
    };
    EXPECT_EQ(sim::FromBcd(Reg(sim::RTC_SECONDS)), K.T.Second);
    EXPECT_EQ(sim::FromBcd(Reg(sim::RTC_MINUTES)), K.T.Minute);
    EXPECT_EQ(sim::FromBcd(Reg(sim::RTC_HOURS)), K.T.Hour);
    EXPECT_EQ(sim::FromBcd(Reg(sim::RTC_DAY_OF_MONTH)), K.T.Day);
    EXPECT_EQ(sim::FromBcd(Reg(sim::RTC_MONTH)), K.T.Month);
    // The year is split over two registers: 2026 reads as 26 from the year and 20 from the
    // century, and 26 + 100 * 20 restores it.
    EXPECT_EQ(sim::FromBcd(Reg(sim::RTC_YEAR)) + 100 * sim::FromBcd(Reg(sim::RTC_CENTURY)),
              K.T.Year);
    EXPECT_EQ(Reg(sim::RTC_DAY_OF_WEEK), K.Weekday);
    EXPECT_EQ(Reg(sim::RTC_STATUS_A) & 0x80, 0);  // no update in progress
  }
  // ToBcd keeps the last two decimal digits, so 2026 becomes 0x26. FromBcd does not reject a
  // nibble above 9: 0x1F is 1 * 10 + 15 = 25.
  static_assert(sim::ToBcd(59) == 0x59 && sim::ToBcd(7) == 0x07 && sim::ToBcd(2026) == 0x26);
  static_assert(sim::FromBcd(0x59) == 59 && sim::FromBcd(0x1F) == 25);
}

// A store is accepted only if both the address and the width match. The two refused ones each get
// one of these wrong, and the pad keeps the value of the first.
TEST(Devices, PadRegisterTakesFourByteStoresAtItsAddress) {
  sim::Devices D;
  EXPECT_TRUE(D.PadWrite(sim::PAD_CFG_ADDRESS, 0x84000200, 4));
  EXPECT_FALSE(D.PadWrite(sim::PAD_CFG_ADDRESS, 0x01, 1));
  EXPECT_FALSE(D.PadWrite(sim::PAD_CFG_ADDRESS + 4, 0x84000201, 4));
  EXPECT_EQ(D.Pad, 0x84000200u);
  ASSERT_EQ(D.Log.size(), 3u);  // refused stores are logged too, for the fault report
  EXPECT_EQ(D.Log[1].Size, 1);
}

TEST(Devices, CpuidAnswersLeaf15Only) {
  sim::Devices D;
  D.Leaf = {3, 250, 19200000};
  sim::CpuidResult R = D.Cpuid(0x15);
  EXPECT_EQ(R.Eax, 3u);
  EXPECT_EQ(R.Ebx, 250u);
  EXPECT_EQ(R.Ecx, 19200000u);
  R = D.Cpuid(0);
  // The OR is 0 only if all four registers are, so one check covers the whole answer to another
  // leaf.
  EXPECT_EQ(R.Eax | R.Ebx | R.Ecx | R.Edx, 0u);
  ASSERT_EQ(D.Log.size(), 2u);
  // The log keeps the leaf number as the address, with EBX and ECX of the answer in the two extra
  // fields.
  EXPECT_EQ(D.Log[0].Address, 0x15u);
  EXPECT_EQ(D.Log[0].Extra, 250u);
  EXPECT_EQ(D.Log[0].Extra2, 19200000u);
}

// Folding merges consecutive counter reads into one entry that keeps their number and the last
// value. The reads of 100 and 105 share an entry with Count 2, while the read after the pause
// starts a new one.
TEST(Devices, CounterReadsFoldedOnlyWhenAsked) {
  for (bool Fold : {false, true}) {
    SCOPED_TRACE(Fold);
    sim::Devices D;
    D.FoldCounterReads = Fold;
    D.Tsc = 100;
    EXPECT_EQ(D.ReadCounter(), 100u);
    D.Tsc = 105;
    EXPECT_EQ(D.ReadCounter(), 105u);
    D.Pause(10);  // a logged pause ends a run
    // Reading does not advance the counter; only the pause does, from 105 to 115.
    EXPECT_EQ(D.ReadCounter(), 115u);
    std::vector<AccessKind> Kinds;
    for (const auto &A : D.Log) Kinds.push_back(A.Kind);
    if (Fold) {
      EXPECT_EQ(Kinds,
                (std::vector<AccessKind>{AccessKind::Rdtsc, AccessKind::Pause, AccessKind::Rdtsc}));
      EXPECT_EQ(D.Log[0].Count, 2u);
      EXPECT_EQ(D.Log[0].LastValue64, 105u);
      EXPECT_EQ(D.Log[0].LastTick, 105u);
    } else {
      // Without folding, both early reads, the pause and the last read have an entry each.
      EXPECT_EQ(Kinds.size(), 4u);
      EXPECT_EQ(D.Log[1].Value64, 105u);
    }
  }
}

}  // namespace
