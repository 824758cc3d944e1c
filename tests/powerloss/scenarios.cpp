/*
 * Sets up trail updates on the simulated CMOS, cuts them short and names what is left. A table of
 * record shapes supplies slot contents; a scenario combines four of them with a flag and a count
 * into a starting bank, and a debug message drives the update. One function runs the update whole
 * to list its writes, another repeats it with a cut and then boots C, and the classifier turns the
 * resulting slots back into labels. The simulator state is shared, so every run resets it, loads
 * the bank and only then enters the message.
 */
#include "tests/powerloss/scenarios.h"

#include <cstdio>
#include <stdexcept>

#include "sim/bcd.h"
#include "sim/simulated.h"
#include "trail/debug_channel.h"
#include "trail/fingerprint.h"
#include "trail/trail_map.h"

namespace powerloss {
namespace {

// Times are plain decimal numbers here; they are converted to BCD for the simulated clock and
// packed for the slot bytes.
struct RecordShape {
  const char *Label;
  const char *Guid;
  uint8_t Extra, Month, Day, Hour, Minute;
};

// P: the last module of the boot before B. H1..H3: archived boots. S1..S3:
// stale slots from before the count last went back to 0. X: the module B
// enters. B: B's own PEI core. C: C's PEI core. Z: a cleared slot.
constexpr RecordShape RECORD_SHAPES[] = {
    {"P", "50505050-0000-4000-8000-00000000000A", 0xE0, 12, 24, 22, 10},
    {"H1", "11111111-1111-4111-8111-111111111111", 0xE1, 12, 21, 7, 1},
    {"H2", "22222222-2222-4222-8222-222222222222", 0xE2, 12, 22, 8, 2},
    {"H3", "33333333-3333-4333-8333-333333333333", 0xE3, 12, 23, 9, 3},
    {"S1", "AAAAAAAA-0000-4000-8000-0000000000A1", 0xA1, 3, 1, 1, 1},
    {"S2", "BBBBBBBB-0000-4000-8000-0000000000B2", 0xB2, 3, 2, 2, 2},
    {"S3", "CCCCCCCC-0000-4000-8000-0000000000C3", 0xC3, 3, 3, 3, 3},
    {"X", "12345678-9ABC-DEF0-1122-334455667788", 0xE0, 12, 25, 14, 37},
    {"B", "B0B0B0B0-0000-4000-8000-0000000000BB", 0xE0, 12, 25, 14, 37},
    // B on a cleared trail: the clear zeroes slot 0's extra register first.
    {"B0", "B0B0B0B0-0000-4000-8000-0000000000BB", 0x00, 12, 25, 14, 37},
    {"C", "C0C0C0C0-0000-4000-8000-0000000000CC", 0x00, 12, 26, 8, 5},
    {"Z", "", 0x00, 0, 0, 0, 0},
};

// Encodes with the trail's own fingerprint and packing functions, so a record the module writes
// can be compared byte for byte with the table.
SlotBytes MakeBytes(const RecordShape &R) {
  SlotBytes B{};
  // With an empty GUID the fingerprint stays all zero, which the cleared slot Z needs.
  if (*R.Guid) {
    const std::string Text = std::string("[") + R.Guid + "]";
    EntryFingerprint Fp{};
    ParseGuidFingerprint(Text.c_str(), (UINT32)Text.size(), &Fp);
    for (int I = 0; I < 5; ++I) B[I] = Fp.Bytes[I];
  }
  B[TRAIL_POS_EXTRA] = R.Extra;
  B[TRAIL_POS_MONTH] = R.Month;
  // The hour goes into both packed registers, so a cut between those two writes can pair an old
  // part with a new one.
  B[TRAIL_POS_DAY_HOUR] = PackTrailDayHour(R.Day, R.Hour);
  B[TRAIL_POS_HOUR_MINUTE] = PackTrailHourMinute(R.Hour, R.Minute);
  return B;
}

const RecordShape &Shape(const std::string &Label) {
  for (const RecordShape &R : RECORD_SHAPES) {
    if (Label == R.Label) return R;
  }
  throw std::logic_error("no record " + Label);
}

// Sets the clock to the record's own time, so the record written during the run gets the bytes
// MakeBytes predicts. Minute 37, for example, becomes 0x37.
sim::Config Clock(const std::string &Label) {
  const RecordShape &R = Shape(Label);
  sim::Config Cfg;
  Cfg.RtcMonthBcd = sim::ToBcd(R.Month);
  Cfg.RtcDayBcd = sim::ToBcd(R.Day);
  Cfg.RtcHourBcd = sim::ToBcd(R.Hour);
  Cfg.RtcMinuteBcd = sim::ToBcd(R.Minute);
  return Cfg;
}

// The message is passed as the %a argument, not as the format, so a percent sign in it would not
// be interpreted.
void Enter(const std::string &Message) { TrailDebugPrint(0x40, "%a", Message.c_str()); }

// Registers outside this set are filled with FOREIGN, which lets a test detect a stray write.
bool InTrailMap(uint32_t Reg) {
  if (Reg == TRAIL_INIT_FLAG || Reg == TRAIL_COUNT) return true;
  for (const auto &Slot : TRAIL_SLOT_MAP) {
    for (uint8_t R : Slot) {
      if (R == Reg) return true;
    }
  }
  for (uint8_t R : TRAIL_SCRATCH_REGISTERS) {
    if (R == Reg) return true;
  }
  return false;
}

std::string Ranges(const std::vector<int> &Positions) {
  std::string Out;
  for (size_t I = 0; I < Positions.size();) {
    size_t J = I;
    while (J + 1 < Positions.size() && Positions[J + 1] == Positions[J] + 1) ++J;
    if (!Out.empty()) Out += ",";
    Out += std::to_string(Positions[I]);
    if (J > I) Out += "-" + std::to_string(Positions[J]);
    I = J + 1;
  }
  return Out;
}

}  // namespace

// Built once and never changed, so references and pointers into it stay valid; Classify relies on
// that.
const std::vector<Record> &Records() {
  static const std::vector<Record> All = [] {
    std::vector<Record> V;
    for (const RecordShape &R : RECORD_SHAPES) V.push_back({R.Label, R.Guid, MakeBytes(R)});
    return V;
  }();
  return All;
}

const Record &RecordByLabel(const std::string &Label) {
  for (const Record &R : Records()) {
    if (R.Label == Label) return R;
  }
  throw std::logic_error("no record " + Label);
}

// Slot 0 is the current boot and slots 1 to count are the archive. Slots beyond the count hold
// stale S records, so a count raised too early shows up as an S label. The GUID in the message
// must be the one of NewLabel, since both the clock and the classification use that label.
const std::vector<Scenario> &Scenarios() {
  static const std::vector<Scenario> All = {
      {"entry",
       "module entry (X) in a boot with 2 archived boots",
       1,
       2,
       {"P", "H1", "H2", "S3"},
       "X.ENTRY([12345678-9ABC-DEF0-1122-334455667788])",
       "X"},
      {"core-first",
       "PEI-core entry (B) on a cleared CMOS (flag 0)",
       0,
       0,
       {"Z", "Z", "Z", "Z"},
       "PEICORE.ENTRY([B0B0B0B0-0000-4000-8000-0000000000BB])",
       "B0"},
      {"core-count0",
       "PEI-core entry (B), count 0",
       1,
       0,
       {"P", "S1", "S2", "S3"},
       "PEICORE.ENTRY([B0B0B0B0-0000-4000-8000-0000000000BB])",
       "B"},
      {"core-count1",
       "PEI-core entry (B), count 1",
       1,
       1,
       {"P", "H1", "S2", "S3"},
       "PEICORE.ENTRY([B0B0B0B0-0000-4000-8000-0000000000BB])",
       "B"},
      {"core-count2",
       "PEI-core entry (B), count 2",
       1,
       2,
       {"P", "H1", "H2", "S3"},
       "PEICORE.ENTRY([B0B0B0B0-0000-4000-8000-0000000000BB])",
       "B"},
      {"core-full",
       "PEI-core entry (B), history full (count 3)",
       1,
       3,
       {"P", "H1", "H2", "H3"},
       "PEICORE.ENTRY([B0B0B0B0-0000-4000-8000-0000000000BB])",
       "B"},
  };
  return All;
}

// The scratch registers start non-zero so that an update relying on them being clear would be
// noticed.
Bank InitialBank(const Scenario &S) {
  Bank B;
  B.fill(FOREIGN);
  for (uint32_t Reg = 0; Reg < 256; ++Reg) {
    if (InTrailMap(Reg)) B[Reg] = 0x00;
  }
  B[TRAIL_INIT_FLAG] = S.InitFlag;
  B[TRAIL_COUNT] = S.Count;
  for (uint32_t Slot = 0; Slot < TRAIL_SLOTS; ++Slot) {
    const SlotBytes &R = RecordByLabel(S.Slots[Slot]).Bytes;
    for (uint32_t P = 0; P < TRAIL_SLOT_REGISTERS; ++P) B[TRAIL_SLOT_MAP[Slot][P]] = R[P];
  }
  // Scratch left non-zero by later boot stages, as on a real board.
  for (uint8_t Reg : TRAIL_SCRATCH_REGISTERS) B[Reg] = 0x77;
  return B;
}

// No cut is configured, so the update runs to its end. Reads are dropped and the order is kept:
// after a cut at N, the last write that landed is entry N - 1.
std::vector<Write> UpdateWrites(const Scenario &S) {
  sim::Reset(Clock(S.NewLabel));
  sim::Current().ExtendedCmos = InitialBank(S);
  Enter(S.Message);
  std::vector<Write> Writes;
  for (const sim::CmosOp &Op : sim::CmosOps()) {
    if (Op.Write) Writes.push_back({Op.Reg, Op.Value});
  }
  return Writes;
}

// Cut 0 lets no write land, and a cut equal to the number of writes leaves the update complete.
CutOutcome RunCut(const Scenario &S, uint32_t Cut) {
  sim::Config B = Clock(S.NewLabel);
  B.CutAfterCmosWrites = Cut;
  sim::Reset(B);
  sim::Current().ExtendedCmos = InitialBank(S);
  Enter(S.Message);
  CutOutcome O;
  O.Landed = sim::Current().CmosWritesLanded;
  // Has to be copied before the reboot, because C's entry changes the same bank.
  O.AfterCut = sim::Current().ExtendedCmos;
  // Reboot, unlike Reset, carries the CMOS over to the next boot. This configuration sets no cut,
  // so C's own update completes.
  sim::Reboot(Clock("C"));
  Enter("PEICORE.ENTRY([C0C0C0C0-0000-4000-8000-0000000000CC])");
  O.AfterNext = sim::Current().ExtendedCmos;
  return O;
}

// Collects the bytes through the slot map, by position rather than by register number. SlotIndex
// must be below TRAIL_SLOTS; it is not checked.
SlotBytes Slot(const Bank &B, uint32_t SlotIndex) {
  SlotBytes Out;
  for (uint32_t P = 0; P < TRAIL_SLOT_REGISTERS; ++P) Out[P] = B[TRAIL_SLOT_MAP[SlotIndex][P]];
  return Out;
}

// Tries a whole match first, then a mix of two records, and gives up with "unknown".
std::string Classify(const SlotBytes &Bytes, const Scenario &S) {
  // The records that can be there: those the scenario starts with, B's new
  // one, C's, and the cleared slot. The new record is tried first.
  std::vector<const Record *> Candidates = {&RecordByLabel(S.NewLabel), &RecordByLabel("C")};
  for (const std::string &L : S.Slots) Candidates.push_back(&RecordByLabel(L));
  Candidates.push_back(&RecordByLabel("Z"));
  for (const Record *R : Candidates) {
    if (R->Bytes == Bytes) return R->Label;
  }
  for (const Record *First : Candidates) {
    // The record owning position 0 is named first, which fixes the order in which a mix is
    // described.
    if (First->Bytes[0] != Bytes[0]) continue;
    for (const Record *Second : Candidates) {
      if (Second == First) continue;
      std::vector<int> FromFirst;
      bool Covered = true;
      for (int P = 0; P < 9 && Covered; ++P) {
        // Lists just the positions that First alone explains; bytes common to both fall under
        // "elsewhere". P and B share extra 0xE0 and month 12, so a mix of those two never lists
        // either position.
        if (First->Bytes[P] == Bytes[P] && Second->Bytes[P] != Bytes[P]) FromFirst.push_back(P);
        Covered = First->Bytes[P] == Bytes[P] || Second->Bytes[P] == Bytes[P];
      }
      if (Covered)
        return "mixed: " + First->Label + " at " + Ranges(FromFirst) + ", " + Second->Label +
               " elsewhere";
    }
  }
  // Reached when no pair covers every byte, such as a mix of three records.
  return "unknown";
}

// Slot 0 is skipped as the current boot; the rest come oldest first. The count is capped at the
// history depth, so a damaged value cannot index past the slot map.
std::vector<std::string> ArchivedClasses(const Bank &B, const Scenario &S) {
  std::vector<std::string> Out;
  const uint32_t Shown =
      B[TRAIL_COUNT] > TRAIL_HISTORY_DEPTH ? TRAIL_HISTORY_DEPTH : B[TRAIL_COUNT];
  for (uint32_t Slot = 1; Slot <= Shown; ++Slot)
    Out.push_back(Classify(powerloss::Slot(B, Slot), S));
  return Out;
}

// "scratch" is the fallback for every register that is not the flag, the count or a slot position,
// including ones outside the trail.
std::string RegisterName(uint8_t Register) {
  if (Register == TRAIL_INIT_FLAG) return "init flag";
  if (Register == TRAIL_COUNT) return "count";
  for (uint32_t Slot = 0; Slot < TRAIL_SLOTS; ++Slot) {
    for (uint32_t P = 0; P < TRAIL_SLOT_REGISTERS; ++P) {
      if (TRAIL_SLOT_MAP[Slot][P] == Register) {
        return "slot " + std::to_string(Slot) + " position " + std::to_string(P);
      }
    }
  }
  return "scratch";
}

// The longest slot text, such as "0x99 <- 0x12 (slot 3 position 8)", takes 32 characters and fits
// the buffer.
std::string DescribeWrite(const Write &W) {
  char Text[64];
  std::snprintf(Text, sizeof Text, "0x%02X <- 0x%02X (%s)", W.Register, W.Value,
                RegisterName(W.Register).c_str());
  return Text;
}

}  // namespace powerloss
