// Power cut after every single CMOS write of a trail update, then the next
// boot's PEI-core entry: what each cut point leaves, checked register by
// register. The module's write order is not changed by anything here; these
// tests hold it to what it promises after a cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "sim/simulated.h"
#include "tests/powerloss/scenarios.h"
#include "trail/trail_map.h"

namespace {

using namespace powerloss;

}  // namespace

namespace powerloss {
void PrintTo(const Scenario &S, std::ostream *Os) { *Os << S.Name; }
}  // namespace powerloss

namespace {

bool Has(const std::vector<std::string> &V, const std::string &X) {
  return std::find(V.begin(), V.end(), X) != V.end();
}

class PowerCut : public ::testing::TestWithParam<Scenario> {};

// The cut keeps exactly the writes before it, as the simulated CMOS should.
TEST_P(PowerCut, CutKeepsExactlyTheWritesBeforeIt) {
  const Scenario &S = GetParam();
  const std::vector<Write> Writes = UpdateWrites(S);
  ASSERT_FALSE(Writes.empty());
  for (uint32_t Cut = 0; Cut <= Writes.size(); ++Cut) {
    Bank Expected = InitialBank(S);
    for (uint32_t I = 0; I < Cut; ++I) Expected[Writes[I].Register] = Writes[I].Value;
    const CutOutcome O = RunCut(S, Cut);
    EXPECT_EQ(O.Landed, Cut);
    EXPECT_EQ(O.AfterCut, Expected) << "cut after " << Cut << " writes";
  }
}

// Wherever the cut falls, the next boot leaves a well-formed trail: the flag
// set, C recorded in slot 0, a count of at most 3, nothing outside the
// trail's registers touched.
TEST_P(PowerCut, NextBootRecordsItselfWhereverTheCutFell) {
  const Scenario &S = GetParam();
  const uint32_t Total = (uint32_t)UpdateWrites(S).size();
  const SlotBytes C = RecordByLabel("C").Bytes;
  const Bank Initial = InitialBank(S);
  for (uint32_t Cut = 0; Cut <= Total; ++Cut) {
    SCOPED_TRACE("cut after " + std::to_string(Cut) + " writes");
    const CutOutcome O = RunCut(S, Cut);
    EXPECT_EQ(O.AfterNext[TRAIL_INIT_FLAG], 1);
    EXPECT_LE(O.AfterNext[TRAIL_COUNT], 3);
    const SlotBytes Now = Slot(O.AfterNext, 0);
    for (uint32_t P = 0; P < TRAIL_SLOT_REGISTERS; ++P) {
      if (P != TRAIL_POS_EXTRA) EXPECT_EQ(Now[P], C[P]) << "slot 0 position " << P;
    }
    for (uint32_t Reg = 0; Reg < 256; ++Reg) {
      if (Initial[Reg] == FOREIGN) EXPECT_EQ(O.AfterNext[Reg], FOREIGN) << "register " << Reg;
    }
  }
}

// No cut loses a record that the next boot keeps both when the update
// completes and when it never starts: a cut costs at most the record being
// written (and what that record was replacing).
TEST_P(PowerCut, LosesNothingBeyondTheRecordBeingWritten) {
  const Scenario &S = GetParam();
  const uint32_t Total = (uint32_t)UpdateWrites(S).size();
  const std::vector<std::string> Never = ArchivedClasses(RunCut(S, 0).AfterNext, S);
  const std::vector<std::string> Whole = ArchivedClasses(RunCut(S, Total).AfterNext, S);
  std::vector<std::string> Survivors;
  for (const std::string &L : Never) {
    if (Has(Whole, L) && L != S.NewLabel) Survivors.push_back(L);
  }
  for (uint32_t Cut = 0; Cut <= Total; ++Cut) {
    const std::vector<std::string> Got = ArchivedClasses(RunCut(S, Cut).AfterNext, S);
    for (const std::string &L : Survivors) {
      EXPECT_TRUE(Has(Got, L)) << L << " lost by the cut after " << Cut << " writes";
    }
    for (const std::string &Class : Got) EXPECT_NE(Class, "unknown") << "cut after " << Cut;
  }
}

INSTANTIATE_TEST_SUITE_P(Trail, PowerCut, ::testing::ValuesIn(Scenarios()),
                         [](const ::testing::TestParamInfo<Scenario> &Info) {
                           std::string Name = Info.param.Name;
                           std::replace(Name.begin(), Name.end(), '-', '_');
                           return Name;
                         });

// The archived boots after an update that runs to its end and then C, as
// the register map promises; the cut tables rest on these.
TEST(PowerCutReference, CompleteUpdatesArchiveAsPromised) {
  struct Case {
    const char *Scenario;
    std::vector<std::string> Archived;
  };
  const Case Cases[] = {
      {"entry", {"H1", "H2", "X"}},      {"core-first", {"B0"}},
      {"core-count0", {"P", "B"}},       {"core-count1", {"H1", "P", "B"}},
      {"core-count2", {"H2", "P", "B"}}, {"core-full", {"H3", "P", "B"}},
  };
  for (const Case &C : Cases) {
    for (const Scenario &S : Scenarios()) {
      if (S.Name != C.Scenario) continue;
      const uint32_t Total = (uint32_t)UpdateWrites(S).size();
      EXPECT_EQ(ArchivedClasses(RunCut(S, Total).AfterNext, S), C.Archived) << S.Name;
    }
  }
}

}  // namespace
