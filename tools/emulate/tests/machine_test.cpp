// The emulated platform on hand-assembled code: devices answer as the module
// expects, and anything else the code does stops the run with a fault that
// names the address and the instruction.
#include "tools/emulate/machine.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>

#include "tools/emulate/tests/tiny_image.h"

namespace pulsetrail::emu {
namespace {

using testing::Cat;
using testing::Le32;
using testing::TinyImage;

CallResult RunTiny(const std::vector<uint8_t> &Code, MachineConfig Cfg = {},
                   std::vector<Arg> Args = {}) {
  Machine M(TinyImage(Code), Cfg);
  return M.Call(testing::TINY_CODE, Args);
}

struct FaultCase {
  const char *Name;
  std::vector<uint8_t> Code;
  const char *What;         // part of the fault's one line
  const char *Instruction;  // part of its disassembly
  uint32_t Offset;          // of the faulting instruction in Code
  bool PassServices = false;
};

TEST(MachineFaults, AreReportedWithAddressAndInstruction) {
  const FaultCase Cases[] = {
      {"unknown port out", {0xB0, 0x01, 0xE6, 0x80, 0xC3}, "port 0x80", "out 0x80, al", 2},
      {"unknown port in", {0xE4, 0x61, 0xC3}, "IN from port 0x61", "in al, 0x61", 0},
      {"word-wide port", {0x66, 0xE5, 0x70, 0xC3}, "2-byte IN from port 0x70", "in ax", 0},
      {"unmapped read", Cat({{0xA1}, Le32(0x10000000), {0xC3}}),
       "read of unmapped address 0x10000000", "mov eax", 0},
      {"unmapped store", Cat({{0xC7, 0x05}, Le32(0x20000000), Le32(1), {0xC3}}),
       "store to unmapped address 0x20000000", "mov dword ptr", 0},
      {"store into code", Cat({{0xC7, 0x05}, Le32(testing::TINY_CODE + 0x40), Le32(1), {0xC3}}),
       "section .text, which is read-only", "mov dword ptr", 0},
      {"store into the services page",
       Cat({{0xC7, 0x05}, Le32(HOST_PAGE + 0x100), Le32(1), {0xC3}}),
       "PEI services page, which is read-only", "mov dword ptr", 0},
      {"pad register read", Cat({{0xA1}, Le32(PAD_CFG_ADDRESS), {0xC3}}), "read of 0xE0D50680",
       "mov eax", 0},
      {"pad register byte store",
       {0xC6, 0x05, 0x80, 0x06, 0xD5, 0xE0, 0x01, 0xC3},
       "1-byte store of 0x1 to 0xE0D50680",
       "mov byte ptr",
       0},
      {"other pad", Cat({{0xC7, 0x05}, Le32(PAD_CFG_ADDRESS + 4), Le32(1), {0xC3}}),
       "to 0xE0D50684", "mov dword ptr", 0},
      {"jump to the stack", {0xB8, 0x00, 0x00, 0xF0, 0xFE, 0xFF, 0xE0}, "0xFEF00000", "jmp eax", 5},
      {"breakpoint", {0x90, 0xCC, 0xC3}, "exception 3", "int3", 1},
      // Exceptions come through the IDT's gates, named by their vector.
      {"divide by zero",
       {0x31, 0xC9, 0xF7, 0xF1, 0xC3},
       "#DE, processor exception 0",
       "div ecx",
       2},
      // bound eax, [esp] with the bounds 0 and 0 and EAX 1
      {"out of bounds",
       {0x6A, 0x00, 0x6A, 0x00, 0xB8, 0x01, 0, 0, 0, 0x62, 0x04, 0x24, 0xC3},
       "#BR, processor exception 5 (bound range exceeded)",
       "bound",
       9},
      {"invalid instruction", {0x0F, 0x0B}, "invalid", "ud2", 0},
      {"endless loop", {0xEB, 0xFE}, "no return after", "jmp", 0},
      // mov eax, cr0; mov cr0, eax: the read is served, the write refused.
      {"control register written",
       {0x0F, 0x20, 0xC0, 0x0F, 0x22, 0xC0, 0xC3},
       "MOV to a control register",
       "mov cr0, eax",
       3},
      {"CR2 read", {0x0F, 0x20, 0xD0, 0xC3}, "MOV from a control register", "mov eax, cr2", 0},
      // InstallPpi called with no arguments pushed: its PeiServices slot
      // holds the return address.
      {"service called without its PeiServices",
       {0x8B, 0x44, 0x24, 0x04, 0x8B, 0x00, 0xFF, 0x50, 0x18, 0xC3},
       "InstallPpi: called with PeiServices",
       "call dword ptr [eax + 0x18]",
       6,
       true},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    MachineConfig Cfg;
    Cfg.InstructionLimit = 10000;
    Machine M(TinyImage(C.Code), Cfg);
    std::vector<Arg> Args;
    if (C.PassServices) Args.push_back(Arg::Word(M.PeiServices()));
    CallResult R = M.Call(testing::TINY_CODE, Args);
    ASSERT_TRUE(R.Failure.has_value());
    EXPECT_NE(R.Failure->What.find(C.What), std::string::npos) << R.Failure->What;
    EXPECT_NE(R.Failure->Instruction.find(C.Instruction), std::string::npos)
        << R.Failure->Instruction;
    // Execution at a bad address is reported at the jump that went there.
    EXPECT_EQ(R.Failure->Eip, testing::TINY_CODE + C.Offset);
  }
}

TEST(MachineProcessor, IdtBaseMinusFourHoldsTheServicesAndSegmentsAreFlat) {
  // sub esp, 8; sidt [esp]; mov eax, [esp + 2]; mov eax, [eax - 4]; add esp, 8; ret
  CallResult Idt = RunTiny({0x83, 0xEC, 0x08, 0x0F, 0x01, 0x0C, 0x24, 0x8B, 0x44, 0x24, 0x02, 0x8B,
                            0x40, 0xFC, 0x83, 0xC4, 0x08, 0xC3});
  ASSERT_FALSE(Idt.Failure) << Idt.Failure->What;
  MachineConfig Cfg;
  EXPECT_EQ(Idt.Eax, Machine(TinyImage({0xC3}), Cfg).PeiServices());
  // mov eax, cs; shl eax, 16; mov ax, ss; ret
  CallResult Segments = RunTiny({0x8C, 0xC8, 0xC1, 0xE0, 0x10, 0x66, 0x8C, 0xD0, 0xC3});
  ASSERT_FALSE(Segments.Failure) << Segments.Failure->What;
  EXPECT_EQ(Segments.Eax, uint32_t(FLAT_CODE_SELECTOR) << 16 | FLAT_DATA_SELECTOR);
}

// A module at CPL 0 may read how the processor is set up (caching,
// protection, paging): each read gives the emulated platform's value in
// the register named, whatever the register held.
TEST(MachineProcessor, ControlRegistersReadAsThePlatformIs) {
  struct Case {
    const char *Name;
    std::vector<uint8_t> Code;
    uint32_t Eax;
  } Cases[] = {
      // mov eax, cr0; ret
      // PE and ET set; PG, CD and NW clear.
      {"CR0 into EAX", {0x0F, 0x20, 0xC0, 0xC3}, 0x00000011},
      // mov edx, -1; mov edx, cr3; mov eax, edx; ret
      {"CR3 into EDX", {0xBA, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x20, 0xDA, 0x89, 0xD0, 0xC3}, 0},
      // mov ecx, -1; mov ecx, cr4; mov eax, ecx; ret
      {"CR4 into ECX", {0xB9, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x20, 0xE1, 0x89, 0xC8, 0xC3}, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    CallResult R = RunTiny(C.Code);
    ASSERT_FALSE(R.Failure) << R.Failure->What;
    EXPECT_EQ(R.Eax, C.Eax);
  }
}

TEST(MachineCounter, StepsPerInstructionAndPause) {
  // rdtsc; mov ecx, eax; [pause;] rdtsc; sub eax, ecx; ret
  const std::vector<uint8_t> Plain = {0x0F, 0x31, 0x89, 0xC1, 0x0F, 0x31, 0x29, 0xC8, 0xC3};
  const std::vector<uint8_t> Paused = {0x0F, 0x31, 0x89, 0xC1, 0xF3, 0x90,
                                       0x0F, 0x31, 0x29, 0xC8, 0xC3};
  MachineConfig Cfg;
  Cfg.TicksPerInstruction = 3;
  Cfg.PauseTicks = 500;
  Cfg.TscStart = 0xFFFFFFFA;  // the reads straddle a carry into EDX
  CallResult A = RunTiny(Plain, Cfg);
  ASSERT_FALSE(A.Failure) << A.Failure->What;
  EXPECT_EQ(A.Eax, 6u);
  // Two reads in a row with nothing between them are one event.
  ASSERT_EQ(A.Events.size(), 1u);
  EXPECT_EQ(A.Events[0].Count, 2u);
  EXPECT_EQ(A.Events[0].Value64, 0xFFFFFFFAull + 3);
  EXPECT_EQ(A.Events[0].LastValue64, 0xFFFFFFFAull + 9);
  EXPECT_EQ(A.Edx, 1u);  // high half of the second read
  CallResult B = RunTiny(Paused, Cfg);
  EXPECT_EQ(B.Eax, 9u + 500u);
  EXPECT_EQ(B.Instructions, 6u);
  // Repeatable to the tick.
  CallResult B2 = RunTiny(Paused, Cfg);
  EXPECT_EQ(B2.TickEnd, B.TickEnd);
}

TEST(MachineDevices, CmosRtcCpuidAndPad) {
  // mov al,0xA5; out 0x72,al; mov al,0x5C; out 0x73,al;
  // mov al,0x88; out 0x70,al (NMI bit set); in al,0x71; movzx esi,al;
  // mov eax,0x15; cpuid; mov dword [pad],0x84000200; mov eax,ebx; shl eax,8; or eax,esi; ret
  std::vector<uint8_t> Code = Cat({{0xB0, 0xA5, 0xE6, 0x72, 0xB0, 0x5C, 0xE6, 0x73},
                                   {0xB0, 0x88, 0xE6, 0x70, 0xE4, 0x71, 0x0F, 0xB6, 0xF0},
                                   {0xB8, 0x15, 0x00, 0x00, 0x00, 0x0F, 0xA2},
                                   {0xC7, 0x05},
                                   Le32(PAD_CFG_ADDRESS),
                                   Le32(0x84000200),
                                   {0x89, 0xD8, 0xC1, 0xE0, 0x08, 0x09, 0xF0, 0xC3}});
  MachineConfig Cfg;
  Cfg.Cpuid15Eax = 3;
  Cfg.Cpuid15Ebx = 250;
  Cfg.Rtc.Month = 7;
  Machine M(TinyImage(Code), Cfg);
  CallResult R = M.Call(testing::TINY_CODE, {});
  ASSERT_FALSE(R.Failure) << R.Failure->What;
  EXPECT_EQ(R.Eax, (250u << 8) | 0x07);  // EBX of leaf 0x15, BCD month
  EXPECT_EQ(M.ExtendedCmos()[0xA5], 0x5C);
  EXPECT_FALSE(R.CalleeSavedKept);  // the snippet clobbers EBX and ESI
  std::vector<EventKind> Kinds;
  for (const auto &E : R.Events) Kinds.push_back(E.Kind);
  EXPECT_EQ(Kinds, (std::vector<EventKind>{EventKind::PortWrite, EventKind::PortWrite,
                                           EventKind::PortWrite, EventKind::PortRead,
                                           EventKind::Cpuid, EventKind::PadWrite}));
  EXPECT_EQ(R.Events[5].Address, PAD_CFG_ADDRESS);
  EXPECT_EQ(R.Events[5].Value, 0x84000200u);
}

TEST(MachineServices, GetBootModeStoresModeAndReturnsStatus) {
  // A caller of GetBootMode that returns the status in EAX and the stored
  // mode in EDX.
  const std::vector<uint8_t> Code = {0x83, 0xEC, 0x08, 0x8B, 0x44, 0x24, 0x0C, 0x8D, 0x4C, 0x24,
                                     0x04, 0x51, 0x50, 0x8B, 0x00, 0xFF, 0x50, 0x28, 0x83, 0xC4,
                                     0x08, 0x8B, 0x54, 0x24, 0x04, 0x83, 0xC4, 0x08, 0xC3};
  for (uint32_t Status : {0u, 0x80000003u}) {
    MachineConfig Cfg;
    Cfg.BootMode = 0x11;
    Cfg.BootModeStatus = Status;
    Machine M(TinyImage(Code), Cfg);
    CallResult R = M.Call(testing::TINY_CODE, {Arg::Word(M.PeiServices())});
    ASSERT_FALSE(R.Failure) << R.Failure->What;
    EXPECT_EQ(R.Eax, Status);
    EXPECT_EQ(R.Edx, 0x11u);
    EXPECT_TRUE(R.CalleeSavedKept);
    EXPECT_GE(R.PeakStack, 20u);
    ASSERT_EQ(R.Events.size(), 1u);
    EXPECT_EQ(R.Events[0].Kind, EventKind::GetBootMode);
  }
}

TEST(MachineCalls, ArgumentsAreLaidOutAsCdecl) {
  // Returns the byte at the pointer in the third slot plus the low word of
  // the 64-bit value in slots 1-2: mov eax,[esp+12]; movzx eax,byte[eax];
  // add eax,[esp+4]; add eax,[esp+8]; ret
  const std::vector<uint8_t> Code = {0x8B, 0x44, 0x24, 0x0C, 0x0F, 0xB6, 0x00, 0x03,
                                     0x44, 0x24, 0x04, 0x03, 0x44, 0x24, 0x08, 0xC3};
  CallResult R = RunTiny(Code, {}, {Arg::Quad(0x0000000200000100ull), Arg::Text("A")});
  ASSERT_FALSE(R.Failure) << R.Failure->What;
  EXPECT_EQ(R.Eax, 0x100u + 2u + 'A');
  ASSERT_EQ(R.BlobAddresses.size(), 1u);
  EXPECT_GE(R.BlobAddresses[0], ARENA_BASE);
}

TEST(MachineCounter, EveryFormOfCounterReadIsServedAndRecorded) {
  // <read>; mov esi, eax; pause; <read>; sub eax, esi; ret: the second read
  // minus the first, both recorded (as one run of two reads).
  struct Case {
    const char *Name;
    std::vector<uint8_t> Read;
  } const Cases[] = {
      {"RDTSC", {0x0F, 0x31}},
      {"RDTSCP", {0x0F, 0x01, 0xF9}},
      {"operand-size prefix", {0x66, 0x0F, 0x31}},
      {"segment and rep prefixes", {0x2E, 0xF3, 0x0F, 0x31}},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Name);
    MachineConfig Cfg;
    Cfg.TscStart = 1000;
    Cfg.PauseTicks = 50;
    std::vector<uint8_t> Code = Cat({{0xB9, 0x11, 0x11, 0x11, 0x11},  // mov ecx, 0x11111111
                                     K.Read,
                                     {0x89, 0xC6, 0xF3, 0x90},
                                     K.Read,
                                     {0x29, 0xF0, 0xC3}});
    CallResult R = RunTiny(Code, Cfg);
    ASSERT_FALSE(R.Failure) << R.Failure->What;
    EXPECT_EQ(R.Eax, 3u + 50u);  // two instructions and a pause between the reads
    EXPECT_EQ(R.Edx, 0u);        // the virtual counter, not the host's
    ASSERT_EQ(R.Events.size(), 1u);
    EXPECT_EQ(R.Events[0].Kind, EventKind::Rdtsc);
    EXPECT_EQ(R.Events[0].Count, 2u);
    EXPECT_EQ(R.Events[0].Value64, 1002u);
    EXPECT_EQ(R.Events[0].LastValue64, 1055u);
  }
}

TEST(MachineLog, RepeatedAccessesFoldAndTheLogIsCapped) {
  // mov ecx, 1000; loop: in al, 0x73; dec ecx; jnz loop; ret
  CallResult R = RunTiny({0xB9, 0xE8, 0x03, 0x00, 0x00, 0xE4, 0x73, 0x49, 0x75, 0xFB, 0xC3});
  ASSERT_FALSE(R.Failure) << R.Failure->What;
  ASSERT_EQ(R.Events.size(), 1u);
  EXPECT_EQ(R.Events[0].Count, 1000u);
  EXPECT_GT(R.Events[0].LastTick, R.Events[0].Tick);
  // inc al; out 0x72, al; out 0x73, al; jmp: no two accesses alike.
  MachineConfig Cfg;
  Cfg.EventLimit = 500;
  R = RunTiny({0xFE, 0xC0, 0xE6, 0x72, 0xE6, 0x73, 0xEB, 0xF8}, Cfg);
  ASSERT_TRUE(R.Failure);
  EXPECT_NE(R.Failure->What.find("too many hardware accesses"), std::string::npos);
  EXPECT_LE(R.Events.size(), 502u);
}

// Allocation failing inside a hook (the log outgrowing the memory left) is
// caught there: the run stops with a fault naming it instead of the
// exception unwinding through Unicorn's C frames into terminate().
TEST(MachineHooks, AnExceptionInAHookStopsTheRunAsAFault) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit and the sanitizer's shadow memory do not mix";
#endif
  EXPECT_EXIT(
      {
        MachineConfig Cfg;
        Cfg.EventLimit = ~uint64_t(0);
        Cfg.InstructionLimit = 400'000'000;
        Machine M(TinyImage({0xFE, 0xC0, 0xE6, 0x72, 0xE6, 0x73, 0xEB, 0xF8}), Cfg);
        long Pages = 0;
        std::FILE *Statm = std::fopen("/proc/self/statm", "r");
        if (Statm == nullptr || std::fscanf(Statm, "%ld", &Pages) != 1) std::_Exit(3);
        std::fclose(Statm);
        struct rlimit Limit;
        Limit.rlim_cur = Limit.rlim_max = rlim_t(Pages) * 4096 + (64u << 20);
        setrlimit(RLIMIT_AS, &Limit);
        CallResult R = M.Call(testing::TINY_CODE, {});
        const bool Reported =
            R.Failure && R.Failure->What.find("emulator error") != std::string::npos;
        std::fprintf(stderr, "%s\n", R.Failure ? R.Failure->What.c_str() : "no fault");
        std::_Exit(Reported ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "emulator error");
}

TEST(MachineSetup, RefusesASectionBeyondTheSpanBeforeMappingIt) {
  LoadedImage I = TinyImage({0xC3});
  I.LoadAddress = I.ImageBase = 0xF0000000;
  I.Sections[1].Size = uint32_t(MAX_IMAGE_SPAN);
  try {
    Machine M(I, {});
    ADD_FAILURE() << "accepted";
  } catch (const std::exception &E) {
    EXPECT_NE(std::string(E.what()).find("tiny: section .data ends at 0xF1000800"),
              std::string::npos)
        << E.what();
  }
}

TEST(MachineSetup, RunsAnImageThatEndsAtTheTopOfTheAddressSpace) {
  // mov eax, [code + 0x10]; ret, with the word placed there: flash images
  // commonly end at 4 GiB.
  LoadedImage I = TinyImage({});
  I.LoadAddress = I.ImageBase = 0xFFFFF000;
  std::vector<uint8_t> Code =
      Cat({{0xA1}, Le32(0xFFFFF000 + testing::TINY_CODE_RVA + 0x10), {0xC3}});
  std::copy(Code.begin(), Code.end(), I.Bytes.begin() + testing::TINY_CODE_RVA);
  I.Bytes[testing::TINY_CODE_RVA + 0x10] = 0x2A;
  Machine M(I, {});
  CallResult R = M.Call(I.EntryAddress(), {});
  ASSERT_FALSE(R.Failure) << R.Failure->What;
  EXPECT_EQ(R.Eax, 0x2Au);
}

TEST(MachineSetup, RefusesAnImageOverTheStack) {
  LoadedImage I = TinyImage({0xC3});
  I.LoadAddress = I.ImageBase = CAR_BASE;
  EXPECT_THROW(Machine(I, {}), std::exception);
}

}  // namespace
}  // namespace pulsetrail::emu
