// The device model.
#include "sim/devices.h"

#include "sim/bcd.h"

namespace sim {
namespace {

// Day of the week, 1 = Sunday, as the RTC counts it.
uint8_t DayOfWeek(unsigned Y, unsigned M, unsigned D) {
  // Offsets for each month, used with January and February counted as the end of the year before.
  // For 25 December 2026 the sum is 2026 + 506 - 20 + 5 + 4 + 25 = 2546, which leaves 5 modulo 7,
  // so the result is 6, a Friday.
  static const int T[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // A month outside 1 to 12 would index past T.
  if (M < 1 || M > 12) return 1;
  if (M < 3) Y -= 1;
  return static_cast<uint8_t>((Y + Y / 4 - Y / 100 + Y / 400 + T[M - 1] + D) % 7 + 1);
}

// Folds the last record into the one before it when it repeats it.
void FoldRepeat(std::vector<Access> &Log) {
  if (Log.size() < 2) return;
  const Access &B = Log.back();
  Access &A = Log[Log.size() - 2];
  // Tick is left out of the comparison, so a polling loop folds although the counter moves on
  // between its accesses.
  if (A.Kind == B.Kind && A.Address == B.Address && A.Value == B.Value && A.Extra == B.Extra &&
      A.Extra2 == B.Extra2 && A.Size == B.Size && A.Eip == B.Eip) {
    A.Count += B.Count;
    // B refers to the record that pop_back destroys, so its tick and count must be taken first.
    A.LastTick = B.Tick;
    Log.pop_back();
  }
}

}  // namespace

Devices::Devices() {
  StandardCmos[RTC_STATUS_A] = 0x26;  // no update in progress, 32.768 kHz divider
  StandardCmos[RTC_STATUS_B] = 0x02;  // BCD, 24-hour mode
  StandardCmos[RTC_STATUS_D] = 0x80;  // battery good
}

void Devices::SetRtc(const RtcTime &T) {
  StandardCmos[RTC_SECONDS] = ToBcd(T.Second);
  StandardCmos[RTC_MINUTES] = ToBcd(T.Minute);
  StandardCmos[RTC_HOURS] = ToBcd(T.Hour);
  // Stored without ToBcd: 1 to 7 look the same in binary and BCD.
  StandardCmos[RTC_DAY_OF_WEEK] = DayOfWeek(T.Year, T.Month, T.Day);
  StandardCmos[RTC_DAY_OF_MONTH] = ToBcd(T.Day);
  StandardCmos[RTC_MONTH] = ToBcd(T.Month);
  // The year is split over two registers: 2026 gives 0x26 here and 0x20 in the century register.
  StandardCmos[RTC_YEAR] = ToBcd(T.Year % 100);
  StandardCmos[RTC_CENTURY] = ToBcd(T.Year / 100);
}

// The reference points into Log and holds only until the next record is added or this one is
// folded away, so callers fill it in at once.
Access &Devices::Record(AccessKind Kind) {
  Access A{};
  A.Kind = Kind;
  A.Tick = Tsc;
  A.Instruction = Instruction;
  A.Eip = Eip;
  Log.push_back(std::move(A));
  return Log.back();
}

void Devices::Append(Access A) {
  A.Tick = Tsc;
  A.Instruction = Instruction;
  A.Eip = Eip;
  Log.push_back(std::move(A));
  if (FoldRepeats) FoldRepeat(Log);
}

std::optional<uint8_t> Devices::PortIn(uint16_t Port) {
  uint8_t V;
  switch (Port) {
    case RTC_INDEX_PORT: V = StandardIndex; break;
    case RTC_DATA_PORT: V = StandardCmos[StandardIndex]; break;
    case EXT_INDEX_PORT: V = ExtendedIndex; break;
    case EXT_DATA_PORT: V = ExtendedCmos[ExtendedIndex]; break;
    default: return std::nullopt;
  }
  Access &A = Record(AccessKind::PortRead);
  A.Address = Port;
  A.Value = V;
  // Folding compares whole records, so it comes after the fields are set; A may be gone
  // afterwards.
  if (FoldRepeats) FoldRepeat(Log);
  return V;
}

bool Devices::PortOut(uint16_t Port, uint8_t Value) {
  uint32_t Dropped = 0;
  switch (Port) {
    // The mask also keeps the index inside the 128-byte standard bank.
    case RTC_INDEX_PORT: StandardIndex = Value & 0x7F; break;  // bit 7 masks NMI
    case RTC_DATA_PORT: StandardCmos[StandardIndex] = Value; break;
    case EXT_INDEX_PORT: ExtendedIndex = Value; break;
    case EXT_DATA_PORT:
      // With a limit of 2, the writes that find 0 and 1 landed are stored and the third is
      // dropped. A limit of 0 drops the first one already.
      if (CutAfterCmosWrites && CmosWritesLanded >= *CutAfterCmosWrites) {
        Dropped = 1;
      } else {
        ExtendedCmos[ExtendedIndex] = Value;
        ++CmosWritesLanded;
      }
      break;
    default: return false;
  }
  Access &A = Record(AccessKind::PortWrite);
  A.Address = Port;
  A.Value = Value;
  A.Extra = Dropped;
  if (FoldRepeats) FoldRepeat(Log);
  return true;
}

CpuidResult Devices::Cpuid(uint32_t Number) {
  CpuidResult R;
  if (Number == 0x15) {
    R.Eax = Leaf.Eax;
    R.Ebx = Leaf.Ebx;
    R.Ecx = Leaf.Ecx;
  }
  Access &A = Record(AccessKind::Cpuid);
  A.Address = Number;
  A.Value = R.Eax;
  A.Extra = R.Ebx;
  A.Extra2 = R.Ecx;
  if (FoldRepeats) FoldRepeat(Log);
  return R;
}

bool Devices::PadWrite(uint32_t Address, uint32_t Value, uint8_t Size) {
  Access &A = Record(AccessKind::PadWrite);
  A.Address = Address;
  A.Value = Value;
  A.Size = Size;
  if (FoldRepeats) FoldRepeat(Log);
  // A refused store leaves Pad at its earlier value.
  if (Address != PAD_CFG_ADDRESS || Size != 4) return false;
  Pad = Value;
  return true;
}

uint64_t Devices::ReadCounter() {
  if (LogCounter) {
    // Readings differ, so FoldRepeat could not merge them. Here Value64 keeps the first reading of
    // the run and LastValue64 the latest.
    if (FoldCounterReads && !Log.empty() && Log.back().Kind == AccessKind::Rdtsc) {
      Access &Run = Log.back();
      ++Run.Count;
      Run.LastValue64 = Run.LastTick = Tsc;
    } else {
      Access &A = Record(AccessKind::Rdtsc);
      A.Value64 = A.LastValue64 = A.LastTick = Tsc;
    }
  }
  return Tsc;
}

void Devices::Pause(uint64_t Ticks) {
  // The counter moves even when nothing is logged, and the record shows the time after the pause.
  Tsc += Ticks;
  if (LogCounter && LogPauses) Record(AccessKind::Pause).Value64 = Tsc;
}

}  // namespace sim
