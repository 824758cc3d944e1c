// Power cuts in the middle of a boot-trail update, on the simulated platform
// (IA-32). A scenario is a trail as earlier boots left it and one update of
// it (boot B: a module entry, or a PEI-core entry that archives first). The
// power is cut after each single CMOS write of that update in turn; then the
// next boot (C) enters the PEI core with no cut, and what is left is
// compared with the known records, register by register.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace powerloss {

using Bank = std::array<uint8_t, 256>;
using SlotBytes = std::array<uint8_t, 9>;  // one slot in position order

// A record the trail may hold, identified by its nine slot registers. The
// fingerprint comes from the GUID exactly as the debug channel takes it.
struct Record {
  std::string Label;
  std::string Guid;
  SlotBytes Bytes;
};

struct Scenario {
  std::string Name;
  std::string Summary;  // what boot B does, for the table
  uint8_t InitFlag;
  uint8_t Count;
  std::array<std::string, 4> Slots;  // labels of the records in slots 0..3
  std::string Message;               // boot B's message to TrailDebugPrint
  std::string NewLabel;              // the record boot B writes into slot 0
};

struct Write {
  uint8_t Register;
  uint8_t Value;
};

struct CutOutcome {
  uint32_t Landed;  // CMOS writes of boot B that took effect
  Bank AfterCut;    // the bank as the cut left it
  Bank AfterNext;   // after boot C's PEI-core entry
};

// Every record the scenarios use: the trail's earlier contents, boot B's and
// boot C's records, and the all-zero slot that a cleared trail holds.
const std::vector<Record> &Records();
const Record &RecordByLabel(const std::string &Label);
const std::vector<Scenario> &Scenarios();

// Registers outside the trail map start with this value and must keep it.
constexpr uint8_t FOREIGN = 0x5C;

// The bank before boot B.
Bank InitialBank(const Scenario &S);
// Boot B's CMOS writes in order, as a run without a cut makes them.
std::vector<Write> UpdateWrites(const Scenario &S);
// Boot B with the power cut after Cut of its writes (no cut when Cut is at
// least their number), then boot C.
CutOutcome RunCut(const Scenario &S, uint32_t Cut);

SlotBytes Slot(const Bank &B, uint32_t Slot);
// "P", or "mixed: X at 0-2, P elsewhere", or "unknown": which records the
// nine registers come from.
std::string Classify(const SlotBytes &Bytes, const Scenario &S);
// Labels of the archived boots the bank shows, oldest first (slots 1 to the
// count, at most 3), each classified.
std::vector<std::string> ArchivedClasses(const Bank &B, const Scenario &S);
// The boot-B write a cut point leaves last, as "0xA3 <- 0x78" ("none" for 0).
std::string DescribeWrite(const Write &W);
// What register a write goes to, in the trail's own words.
std::string RegisterName(uint8_t Register);

}  // namespace powerloss
