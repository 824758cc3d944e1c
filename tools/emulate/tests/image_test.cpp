// The built firmware image itself, run on the emulated platform: the entry
// point's pulse and gate, the debug channel's trail in CMOS, the format
// engine on the shared vectors, and faults of patched bytes.
#include <gtest/gtest.h>

#include "tools/emulate/boots.h"
#include "tools/emulate/calls.h"
#include "tools/emulate/image_file.h"
#include "tests/vectors/format_vectors.h"

namespace pulsetrail::emu {
namespace {

// Loaded on the first call and shared by the tests as a constant. A test that relocates the image
// works on its own copy.
const LoadedImage &Image() {
  static const LoadedImage I = LoadImageFile(PT_FIRMWARE_DIR "/pulsetrail.fv");
  return I;
}

// Reduces a call to the order of its events. Counter and CPUID reads are dropped unless
// WithCounter is set, so that a sequence can be compared without depending on how often the wait
// polled the counter.
std::vector<EventKind> Kinds(const CallResult &R, bool WithCounter = false) {
  std::vector<EventKind> K;
  for (const Event &E : R.Events) {
    if (!WithCounter && (E.Kind == EventKind::Rdtsc || E.Kind == EventKind::Cpuid)) continue;
    K.push_back(E.Kind);
  }
  return K;
}

std::vector<Event> OfKind(const CallResult &R, EventKind Kind) {
  std::vector<Event> Out;
  for (const Event &E : R.Events) {
    if (E.Kind == Kind) Out.push_back(E);
  }
  return Out;
}

// Builds a new machine for each call, so two runs share neither counter, CMOS nor recorded events.
CallResult Entry(const MachineConfig &Cfg) {
  auto M = MakeMachine(Image(), Cfg);
  return RunEntry(*M);
}

TEST(ImageEntry, LoadsFromEveryPackaging) {
  for (const char *Name : {"pulsetrail.te", "pulsetrail.ffs", "pulsetrail.fv"}) {
    SCOPED_TRACE(Name);
    LoadedImage I = LoadImageFile(std::string(PT_FIRMWARE_DIR "/") + Name);
    EXPECT_EQ(I.EntryAddress(), Image().EntryAddress());
    EXPECT_EQ(I.Symbols.count("TrailDebugPrint"), 1u);
    EXPECT_EQ(I.Symbols.count("FormatVariadic"), 1u);
  }
}

// One boot mode with the CPUID leaf 0x15 values the module sees: Eax and Ebx are the ratio's
// denominator and numerator, Ecx the crystal frequency, or 0 when it is not reported.
struct PulseCase {
  const char *Name;
  uint32_t Mode, Eax, Ebx, Ecx;
  uint64_t Hz;  // the rate the module must time the hold with
};

// Hz is crystal * Ebx / Eax, with 24 MHz standing in when Ecx is 0: 24000000 * 250 / 3 =
// 2000000000. Where Ebx is 0 there is no usable ratio and 5 GHz is expected, a high rate that
// makes the wait longer on a slower counter, not shorter.
TEST(ImageEntry, ResumeHoldsTheLineLowForAtLeast100Ms) {
  const PulseCase Cases[] = {
      {"S3, 24 MHz crystal x 157/2", 0x11, 2, 157, 0, 1884000000},
      {"S4, 24 MHz crystal x 157/2", 0x05, 2, 157, 0, 1884000000},
      {"S3, 2 GHz (3, 250)", 0x11, 3, 250, 0, 2000000000},
      {"S3, reported 25 MHz crystal", 0x11, 1, 100, 25000000, 2500000000},
      {"S3, ratio not enumerated: the 5 GHz fallback", 0x11, 1, 0, 0, 5000000000},
      {"S4, leaf all zeros", 0x05, 0, 0, 0, 5000000000},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    MachineConfig Cfg;
    Cfg.BootMode = C.Mode;
    Cfg.Cpuid15Eax = C.Eax;
    Cfg.Cpuid15Ebx = C.Ebx;
    Cfg.Cpuid15Ecx = C.Ecx;
    CallResult R = Entry(Cfg);
    ASSERT_FALSE(R.Failure) << R.Failure->What << " at " << R.Failure->Instruction;
    EXPECT_EQ(R.Eax, 0u);
    EXPECT_TRUE(R.CalleeSavedKept);
    // One message, then the two stores; no port is touched.
    EXPECT_EQ(Kinds(R), (std::vector<EventKind>{EventKind::GetBootMode, EventKind::Message,
                                                EventKind::PadWrite, EventKind::PadWrite}));
    auto Messages = OfKind(R, EventKind::Message);
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0].Text, "PD Reset\r\n");
    EXPECT_EQ(Messages[0].Value, 10u);
    auto Pad = OfKind(R, EventKind::PadWrite);
    ASSERT_EQ(Pad.size(), 2u);
    EXPECT_EQ(Pad[0].Address, PAD_CFG_ADDRESS);
    // The two values differ only in bit 0, clear while the line is held low and set to release it.
    // The time between these stores is the pulse.
    EXPECT_EQ(Pad[0].Value, 0x84000200u);
    EXPECT_EQ(Pad[1].Value, 0x84000201u);
    EXPECT_EQ(Pad[0].Size, 4);
    // A tenth of a second in ticks: at 1884000000 Hz the hold must last at least 188400000 ticks.
    const uint64_t Need = C.Hz / 10, Held = Pad[1].Tick - Pad[0].Tick;
    EXPECT_EQ(RequestedHoldTicks(Cfg), Need);
    EXPECT_GE(Held, Need);
    // Overshoot: at most one PAUSE round of the spin and the release path.
    EXPECT_LE(Held - Need, Cfg.PauseTicks + 200) << "held " << Held;
  }
}

TEST(ImageEntry, AbsurdCounterRateNeverShortensTheHold) {
  // Rates near the top of what leaf 0x15 can express, with a PAUSE of 2^40
  // ticks so that a wait of 10^13 ticks takes a few rounds. The product rate
  // x 100000 us fits 64 bits on a 40 kHz crystal and is timed as usual.
  MachineConfig Cfg;
  Cfg.BootMode = 0x11;
  Cfg.PauseTicks = 1ull << 40;
  Cfg.Cpuid15Eax = 1;
  Cfg.Cpuid15Ebx = 0xFFFFFFFF;
  Cfg.Cpuid15Ecx = 40000;
  CallResult R = Entry(Cfg);
  ASSERT_FALSE(R.Failure) << R.Failure->What;
  auto Pad = OfKind(R, EventKind::PadWrite);
  ASSERT_EQ(Pad.size(), 2u);
  const uint64_t Need = 0xFFFFFFFFull * 40000 / 10;
  EXPECT_GE(Pad[1].Tick - Pad[0].Tick, Need);
  EXPECT_LE(Pad[1].Tick - Pad[0].Tick - Need, Cfg.PauseTicks + 200);
  // On a 50 kHz crystal, and at the largest rate, the product does not fit:
  // the wait is the largest tick count, so the line is still low when the
  // instruction budget runs out (the low 64 bits released it after 14 ms
  // and 0.001 ms).
  for (uint32_t Crystal : {50000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(Crystal);
    Cfg.Cpuid15Ecx = Crystal;
    Cfg.InstructionLimit = 1'000'000;
    R = Entry(Cfg);
    ASSERT_TRUE(R.Failure);
    EXPECT_NE(R.Failure->What.find("no return"), std::string::npos) << R.Failure->What;
    // Only the store that pulls the line low was made; a second one would mean the wait had ended
    // early.
    EXPECT_EQ(OfKind(R, EventKind::PadWrite).size(), 1u);
  }
}

TEST(ImageEntry, RunsWhenRelocatedAwayFromItsFlashAddress) {
  // Every pointer the image holds to its own data (the message's format, the
  // engine's tables) goes through a relocation, so a wrong one shows as a
  // fault or a wrong message.
  for (uint32_t Delta : {0x100000u, 0x7FF00000u, 0xFFE00000u}) {
    // A copy, because RelocateImage changes the image it is given and the other tests use the
    // shared one.
    LoadedImage I = Image();
    uint32_t Header = I.LoadAddress - Delta;
    SCOPED_TRACE(::testing::Message() << "TE header at 0x" << std::hex << Header);
    RelocateImage(I, Header);
    EXPECT_EQ(I.ImageBase, Image().ImageBase - Delta);
    MachineConfig Cfg;
    Cfg.BootMode = 0x05;
    auto M = MakeMachine(I, Cfg);
    CallResult R = RunEntry(*M);
    ASSERT_FALSE(R.Failure) << R.Failure->What << " at " << R.Failure->Instruction;
    auto Messages = OfKind(R, EventKind::Message);
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0].Text, "PD Reset\r\n");
    EXPECT_EQ(OfKind(R, EventKind::PadWrite).size(), 2u);
    // The array's size counts its terminating NUL, so the format reaches the engine terminated. %g
    // and %r make the relocated engine format a GUID and look up a status text.
    const char F[] = "%g|%r";
    FormatOutcome O = CallFormatVariadic(
        *M, 64, 0, std::vector<uint8_t>(F, F + sizeof F),
        {Arg::Blob(GuidBytes("12345678-9ABC-DEF0-1122-334455667788")), Arg::Word(0x8000000E)});
    EXPECT_EQ(std::string(O.Text.begin(), O.Text.end()),
              "12345678-9ABC-DEF0-1122-334455667788|Not Found");
  }
  // The deltas above are multiples of 1 MiB and keep the image's alignment. A shift of 2 bytes
  // breaks it and must be refused with an exception.
  LoadedImage Odd = Image();
  EXPECT_THROW(RelocateImage(Odd, Odd.LoadAddress + 2), std::exception);
}

TEST(ImageEntry, HoldIsRepeatableToTheTick) {
  MachineConfig Cfg;
  Cfg.BootMode = 0x11;
  CallResult A = Entry(Cfg), B = Entry(Cfg);
  ASSERT_FALSE(A.Failure);
  EXPECT_EQ(A.TickEnd, B.TickEnd);
  EXPECT_EQ(A.Instructions, B.Instructions);
  EXPECT_EQ(A.Events.size(), B.Events.size());
}

// The first five rows are boot modes that call for no pulse. The last three have a pulse mode but
// an error status, so the mode must not be used. Counter and CPUID reads are included in the
// comparison, so even those would fail the test, and the entry point must still return 0.
TEST(ImageEntry, OtherModesAndFailedGetBootModeTouchNoHardware) {
  struct QuietCase {
    uint32_t Mode, Status;
  } const Cases[] = {{0x00, 0}, {0x12, 0},          {0x20, 0},          {0x02, 0},
                     {0x10, 0}, {0x11, 0x8000000E}, {0x05, 0x80000003}, {0x11, 0xFFFFFFFF}};
  for (const auto &C : Cases) {
    SCOPED_TRACE(::testing::Message()
                 << "mode 0x" << std::hex << C.Mode << " status 0x" << C.Status);
    MachineConfig Cfg;
    Cfg.BootMode = C.Mode;
    Cfg.BootModeStatus = C.Status;
    CallResult R = Entry(Cfg);
    ASSERT_FALSE(R.Failure) << R.Failure->What;
    EXPECT_EQ(R.Eax, 0u);
    EXPECT_EQ(Kinds(R, true), std::vector<EventKind>{EventKind::GetBootMode});
  }
}

// The extended CMOS traffic of a call as (write?, register, value) triples.
struct CmosOp {
  bool Write;
  uint8_t Reg, Value;
  bool operator==(const CmosOp &O) const {
    return Write == O.Write && Reg == O.Reg && Value == O.Value;
  }
};
// Rebuilds register writes from port traffic: a write to 0x72 selects the register, and a later
// write to 0x73 stores to the one last selected. Selecting 0xA0 and then writing 0x12 gives {true,
// 0xA0, 0x12}. Data reads are left out.
std::vector<CmosOp> CmosWrites(const CallResult &R) {
  std::vector<CmosOp> Out;
  uint8_t Index = 0;
  for (const Event &E : R.Events) {
    if (E.Kind == EventKind::PortWrite && E.Address == 0x72) Index = uint8_t(E.Value);
    if (E.Kind == EventKind::PortWrite && E.Address == 0x73) {
      Out.push_back({true, Index, uint8_t(E.Value)});
    }
  }
  return Out;
}

const char *const SAMPLE_GUID_TEXT = "12345678-9ABC-DEF0-1122-334455667788";

TEST(ImageTrail, ModuleEntryRecordsFingerprintTimeAndClearsScratch) {
  MachineConfig Cfg;
  Cfg.Rtc = {2026, 12, 25, 14, 37, 0};
  auto M = MakeMachine(Image(), Cfg);
  CallResult R =
      CallTrailDebugPrint(*M, 0x40, std::string("X.ENTRY([") + SAMPLE_GUID_TEXT + "])", {});
  ASSERT_FALSE(R.Failure) << R.Failure->What;
  // The last two bytes pack day, hour and minute. Day 25 shifted left by 3 is 0xC8, and the hour's
  // upper bits, 14 >> 2 = 3, make it 0xCB. The hour's low two bits, 2 << 6 = 0x80, with minute 37
  // (0x25) make 0xA5. 0x0C is the month.
  std::vector<CmosOp> Expected = {{true, 0xA0, 0x12}, {true, 0xA1, 0x34}, {true, 0xA2, 0x56},
                                  {true, 0xA3, 0x78}, {true, 0xA4, 0x9C}, {true, 0xA5, 0x0C},
                                  {true, 0xA6, 0xCB}, {true, 0xA7, 0xA5}};
  // The comparison covers order as well as values: the record is written first, then the 15
  // registers from 0xC0 are cleared, then 0x90 and 0x91.
  for (uint8_t Reg = 0xC0; Reg <= 0xCE; ++Reg) Expected.push_back({true, Reg, 0});
  Expected.push_back({true, 0x90, 0});
  Expected.push_back({true, 0x91, 0});
  EXPECT_EQ(CmosWrites(R), Expected);
  // The RTC was read as month, day, hour, minute.
  std::vector<uint32_t> RtcIndexes;
  for (const Event &E : R.Events) {
    if (E.Kind == EventKind::PortWrite && E.Address == 0x70) RtcIndexes.push_back(E.Value);
  }
  EXPECT_EQ(RtcIndexes, (std::vector<uint32_t>{0x08, 0x07, 0x04, 0x02}));
}

// The third message has a space between ENTRY and the parenthesis, so it must not count as an
// entry marker.
TEST(ImageTrail, MessagesWithoutMarkerAndNullFormatLeaveCmosAlone) {
  auto M = MakeMachine(Image(), {});
  for (auto Args : {std::vector<Arg>{Arg::Word(0x40), Arg::Text("PD Reset\n")},
                    std::vector<Arg>{Arg::Word(0x40), Arg::Null()},
                    std::vector<Arg>{Arg::Word(0x40), Arg::Text("X.ENTRY ([guid])")}}) {
    // Calls the function by its symbol with raw arguments, which lets the format itself be a null
    // pointer.
    CallResult R = M->Call(SymbolAddress(Image(), "TrailDebugPrint"), Args);
    ASSERT_FALSE(R.Failure) << R.Failure->What;
    EXPECT_TRUE(OfKind(R, EventKind::PortWrite).empty());
    EXPECT_TRUE(OfKind(R, EventKind::PortRead).empty());
  }
}

TEST(ImageTrail, PeiCoreEntryArchivesThePreviousBoot) {
  // Slot registers by position: fingerprint 0-4, extra, month, day:hour, hour:minute.
  const uint8_t Slot[4][9] = {{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xCF, 0xA5, 0xA6, 0xA7},
                              {0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xDF, 0xAD, 0xAE, 0xAF},
                              {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xEF, 0xB5, 0xB6, 0xB7},
                              {0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xFF, 0xBD, 0xBE, 0xBF}};
  struct ArchiveCase {
    uint8_t Flag, Count;
    uint8_t CountAfter;
    // In the row {1, 1, 2, 1, 0, 3}, slot 1 stays, slot 2 receives slot 0, slot 3 stays and the
    // count goes from 1 to 2. In {1, 3, 3, 2, 3, 0}, slots 2 and 3 move down by one, slot 0 goes
    // into slot 3 and the count stays at 3.
    int Slot1From, Slot2From, Slot3From;  // initial slot whose contents end there
  } const Cases[] = {
      {0, 2, 0, 1, 2, 3},  // first boot: cleared, flag set, history left alone
      {1, 0, 1, 0, 2, 3}, {1, 1, 2, 1, 0, 3}, {1, 2, 3, 1, 2, 0},
      {1, 3, 3, 2, 3, 0}, {1, 7, 7, 2, 3, 0},  // full (or beyond): shift down
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(::testing::Message() << "flag " << int(C.Flag) << " count " << int(C.Count));
    auto M = MakeMachine(Image(), {});
    auto &Cmos = M->ExtendedCmos();
    for (int S = 0; S < 4; ++S) {
      // Gives every slot position its own value, so a byte from the wrong slot or position is
      // noticed: slot 2, position 3 holds 0x33.
      for (int P = 0; P < 9; ++P) Cmos[Slot[S][P]] = uint8_t(0x10 * (S + 1) + P);
    }
    Cmos[0x98] = C.Flag;
    Cmos[0x99] = C.Count;
    // Must be a copy: Cmos refers to the machine's own registers, which the call below changes.
    const auto Before = Cmos;
    CallResult R = CallTrailDebugPrint(*M, 0x40, "PEICORE.ENTRY([%g])",
                                       {Arg::Blob(GuidBytes(SAMPLE_GUID_TEXT))});
    ASSERT_FALSE(R.Failure) << R.Failure->What;
    EXPECT_TRUE(R.CalleeSavedKept);
    EXPECT_EQ(Cmos[0x98], 1);
    EXPECT_EQ(Cmos[0x99], C.CountAfter);
    // The -1 for slot 0 is never used as an index, since the loop starts at slot 1.
    const int From[4] = {-1, C.Slot1From, C.Slot2From, C.Slot3From};
    for (int S = 1; S < 4; ++S) {
      for (int P = 0; P < 9; ++P) {
        EXPECT_EQ(Cmos[Slot[S][P]], Before[Slot[From[S]][P]]) << "slot " << S << " position " << P;
      }
    }
    // Slot 0 now holds the core's own record; its extra register is cleared
    // only when the trail was reset.
    EXPECT_EQ(Cmos[0xA0], 0x12);
    EXPECT_EQ(Cmos[0xA4], 0x9C);
    EXPECT_EQ(Cmos[0xCF], C.Flag == 0 ? 0 : Before[0xCF]);
  }
}

TEST(ImageFormat, SharedVectorsGiveTheSameTextAndCount) {
  using namespace format_vectors;
  // One machine serves all the vectors, so each format call also runs after the calls before it.
  auto M = MakeMachine(Image(), {});
  for (size_t I = 0; I < VECTOR_COUNT; ++I) {
    const Vector &V = VECTORS[I];
    SCOPED_TRACE(::testing::Message() << "vector " << I << ": \"" << V.Format << "\"");
    std::vector<Arg> Args;
    for (uint32_t A = 0; A < V.ArgCount; ++A) {
      const auto &G = V.Args[A];
      switch (G.Kind) {
        case ArgKind::Word32: Args.push_back(Arg::Word(uint32_t(G.Value))); break;
        case ArgKind::Word64: Args.push_back(Arg::Quad(G.Value)); break;
        case ArgKind::NullPointer: Args.push_back(Arg::Null()); break;
        default: {
          const auto *B = static_cast<const uint8_t *>(G.Blob);
          // Arguments of the other kinds are copied by their byte count from host memory, because
          // the emulated code cannot follow a host pointer.
          Args.push_back(Arg::Blob(std::vector<uint8_t>(B, B + G.BlobBytes)));
        }
      }
    }
    std::string F = V.Format;
    std::vector<uint8_t> Format(F.begin(), F.end());
    // The string's iterators stop before its terminator, so the NUL is added here.
    Format.push_back(0);
    FormatOutcome O = CallFormatVariadic(*M, VECTOR_BUFFER_CHARS, 0, Format, Args);
    ASSERT_FALSE(O.Call.Failure) << O.Call.Failure->What;
    EXPECT_EQ(std::string(O.Text.begin(), O.Text.end()), V.Expected);
    EXPECT_EQ(O.Count, V.ExpectedCount);
    EXPECT_TRUE(O.Terminated);
    EXPECT_TRUE(O.GuardsIntact);
    EXPECT_TRUE(O.Call.Events.empty());  // the engine touches no hardware
    EXPECT_TRUE(O.Call.CalleeSavedKept);
  }
}

TEST(ImageFaults, PatchedBytesAreReportedNotRun) {
  // The image's constants lie in its code section, which is read-only as
  // every section of an image that runs from flash is.
  const uint32_t Rdata = [] {
    for (const auto &S : Image().Sections) {
      if (!S.Writable) return Image().ImageBase + S.Rva;
    }
    return 0u;
  }();
  ASSERT_NE(Rdata, 0u) << "the image has no read-only section";
  auto Le = [](uint32_t V) {
    return std::vector<uint8_t>{uint8_t(V), uint8_t(V >> 8), uint8_t(V >> 16), uint8_t(V >> 24)};
  };
  struct PatchCase {
    const char *Name;
    std::vector<uint8_t> Bytes;
    const char *What;
  };
  std::vector<uint8_t> StoreRdata = {0xC7, 0x05};
  for (auto B : Le(Rdata)) StoreRdata.push_back(B);
  for (auto B : Le(0)) StoreRdata.push_back(B);
  const PatchCase Cases[] = {
      {"port 0x80 post code", {0xB0, 0x55, 0xE6, 0x80}, "port 0x80"},
      {"keyboard controller read", {0xE4, 0x64}, "port 0x64"},
      {"read of unmapped memory", {0xA1, 0x00, 0x00, 0x00, 0x80}, "unmapped address 0x80000000"},
      {"store into read-only data", StoreRdata, "read-only"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    MachineConfig Cfg;
    Cfg.BootMode = 0x11;
    auto M = MakeMachine(Image(), Cfg);
    M->Patch(Image().EntryAddress(), C.Bytes);
    CallResult R = RunEntry(*M);
    ASSERT_TRUE(R.Failure.has_value());
    EXPECT_NE(R.Failure->What.find(C.What), std::string::npos) << R.Failure->What;
    EXPECT_EQ(R.Failure->Eip, Image().EntryAddress() + (C.Bytes[0] == 0xB0 ? 2 : 0));
    EXPECT_TRUE(OfKind(R, EventKind::PadWrite).empty());
  }
}

}  // namespace
}  // namespace pulsetrail::emu
