// The emulated IA-32 platform the image runs on: flat 32-bit memory with the
// image where it runs in place, a cache-as-RAM stack, a PEI services table,
// the RTC and extended CMOS behind ports 0x70-0x73, the PD reset pad
// register, CPUID leaf 0x15 and a virtual time-stamp counter.
//
// Everything the image does outside plain computation is either one of those
// devices (recorded, with the virtual time) or a fault that stops the run.
// The devices are the host device model (sim/devices.h). Machine is the
// facade over the parts, each in a file of its own (machine_state.h): the
// memory map, the device adapter, the service trap with the I/O PPIs, the
// message watch and the processor's tables.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/access.h"
#include "sim/counter_rate.h"
#include "sim/devices.h"
#include "tools/emulate/guest_memory.h"
#include "tools/emulate/loaded_image.h"
#include "tools/emulate/memory_map.h"
#include "tools/emulate/pei_services.h"

namespace pulsetrail::emu {

// RTC time as the platform holds it (binary; the chip presents it as BCD).
using RtcTime = sim::RtcTime;

class Machine;

struct MachineConfig {
  uint32_t Cpuid15Eax = 2;    // ratio denominator
  uint32_t Cpuid15Ebx = 157;  // ratio numerator
  uint32_t Cpuid15Ecx = 0;    // crystal Hz, 0 = not reported
  uint64_t TscStart = 0;
  uint64_t TicksPerInstruction = 1;
  // What one PAUSE costs on top of its instruction tick. Spinning on the
  // counter costs about this much per round, so it bounds the overshoot of
  // a wait; a large value keeps a 100 ms wait to a few hundred thousand
  // instructions.
  uint64_t PauseTicks = 1000;
  // Per call: a call still running after this many instructions is hung,
  // and one that leaves more records than this (runs of one repeated
  // access fold into one) is stopped. Neither depends on the other options
  // (only --max-instructions sets the first): the
  // module's longest call takes about 5.5 million instructions (the 100 ms
  // hold at the 5 GHz fallback rate and the default PAUSE cost) and about
  // 120 records.
  uint64_t InstructionLimit = 20'000'000;
  uint64_t EventLimit = 20'000;
  RtcTime Rtc;
  uint32_t BootMode = 0;
  uint32_t BootModeStatus = 0;  // what GetBootMode returns
  // Called every PROGRESS_INTERVAL instructions of a call with the call's
  // instruction count and the counter, for a progress line; null for none.
  // It runs inside the emulator's hooks, so it must not throw.
  std::function<void(uint64_t Instructions, uint64_t Tick)> Progress;
  std::vector<RamRegion> Ram;  // mapped at construction, kept across calls
  // Called by MakeMachine with each machine it makes, before anything runs
  // (a debugger or a coverage count attaches its code observer).
  std::function<void(Machine &)> Attach;
};

inline constexpr uint64_t PROGRESS_INTERVAL = uint64_t(1) << 20;

// What the image did to the platform, in the device model's log records
// (Instruction and Eip say where; runs of counter reads are folded).
using EventKind = sim::AccessKind;
using Event = sim::Access;

struct Fault {
  std::string What;         // one line
  uint32_t Eip = 0;         // instruction that caused it
  std::string Instruction;  // disassembled, or the bytes when undecodable
  // The general registers when the run stopped, in this order.
  static constexpr const char *REGISTER_NAMES[9] = {"EAX", "EBX", "ECX", "EDX",   "ESI",
                                                    "EDI", "EBP", "ESP", "EFLAGS"};
  std::array<uint32_t, 9> Registers{};
  bool Hung = false;  // the instruction budget ran out
  // The notify callback a hang happened in, when a service was running one.
  std::optional<NotifyCall> Callback{};
  // A processor exception taken through the IDT: its vector, and the error
  // code the processor pushed when it pushes one.
  std::optional<uint32_t> Vector{};
  std::optional<uint32_t> ErrorCode{};
};

// "#GP(0x120)", "#UD", "#DE" or "vector 0x40": how a fault line names an
// exception.
std::string ExceptionMnemonic(uint32_t Vector, std::optional<uint32_t> ErrorCode);

// One argument of a cdecl call, as an IA-32 caller lays it out.
struct Arg {
  enum class Kind : uint8_t { Word, Quad, Blob, Null } What;
  uint64_t Value = 0;          // Word (low 32 bits) or Quad
  std::vector<uint8_t> Bytes;  // Blob: copied to the arena, its address pushed

  static Arg Word(uint32_t V) { return {Kind::Word, V, {}}; }
  static Arg Quad(uint64_t V) { return {Kind::Quad, V, {}}; }
  static Arg Null() { return {Kind::Null, 0, {}}; }
  static Arg Blob(std::vector<uint8_t> B) { return {Kind::Blob, 0, std::move(B)}; }
  static Arg Text(const std::string &S);  // NUL-terminated blob
};

struct CallResult {
  uint32_t Eax = 0;
  uint32_t Edx = 0;
  std::optional<Fault> Failure;
  uint64_t Instructions = 0;
  uint64_t TickStart = 0;
  uint64_t TickEnd = 0;
  uint32_t PeakStack = 0;               // bytes of the stack ever touched
  std::vector<Event> Events;            // hardware accesses, in order
  std::vector<uint32_t> BlobAddresses;  // where each Blob argument was put
  bool CalleeSavedKept = true;          // EBX, ESI, EDI, EBP and ESP as cdecl demands
  std::string ConventionBroken;         // when not: "EBX 0x00000000, not 0xB0B0B0B0"
  uint32_t LastEip = 0;                 // the instruction that returned
  std::optional<std::string> Stopped;   // a service ended the run (ResetSystem)
};

// The PEI core's own data in permanent memory, one page: a copy of the
// services table, the services pointer (the word that holds the table's
// address), the IDT's copy with that pointer's address in the word below
// its base (where IA-32 modules look for it), and the GDT's copy.
constexpr uint32_t CORE_PAGE_SERVICES_TABLE = 0x000;
constexpr uint32_t CORE_PAGE_SERVICES_POINTER = 0x0F8;
constexpr uint32_t CORE_PAGE_IDT = 0x100;
constexpr uint32_t CORE_PAGE_GDT = 0x900;
constexpr uint32_t CORE_PAGE_SIZE = 0x1000;

// Where the calls' stack, the services pointer and the processor's tables
// were and are after the move to permanent memory.
struct MovedCoreData {
  uint32_t StackBase = 0, StackSize = 0;
  uint32_t ServicesPointerFrom = 0, ServicesPointer = 0;
  uint32_t IdtFrom = 0, Idt = 0;
  uint32_t GdtFrom = 0, Gdt = 0;
};

class Machine {
 public:
  // Throws pulsetrail::Error when the image spans too much (CheckImageSpan),
  // overlaps the platform's fixed regions or cannot be mapped.
  Machine(const LoadedImage &Image, const MachineConfig &Config);
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  // Extended CMOS (the 256 registers behind ports 0x72/0x73).
  std::array<uint8_t, 256> &ExtendedCmos();
  MachineConfig &Config();
  const LoadedImage &Image() const;

  // Calls the function at Address with the cdecl arguments, on a fresh
  // stack, until it returns or faults. Blob arguments live in the arena
  // until the next call (Result.BlobAddresses says where), so a blob can
  // serve as an output buffer that Read() fetches afterwards.
  CallResult Call(uint32_t Address, const std::vector<Arg> &Args);

  // The PEI services pointer (address of the pointer to the table) the
  // entry point receives.
  uint32_t PeiServices() const;

  // What a PEI core does once permanent memory is in use: the calls from
  // then on run on the stack [StackBase, StackBase+StackSize) and get the
  // services pointer of the services table's copy in CorePage, where the
  // IDT (the pointer below its base) and the GDT are copied and loaded.
  // The pages must be RAM the run has set aside. Throws Error when they
  // cannot be written.
  MovedCoreData MoveToPermanentMemory(uint32_t StackBase, uint32_t StackSize, uint32_t CorePage);

  // Reads emulated memory; throws Error when unmapped.
  std::vector<uint8_t> Read(uint32_t Address, uint32_t Size);
  // Replaces bytes of the image in memory (for fault tests).
  void Patch(uint32_t Address, const std::vector<uint8_t> &Bytes);

  uint64_t Tick() const;

  // The instruction at Eip, disassembled, for fault lines.
  std::string InstructionAt(uint32_t Eip) const;

  // Records a Message event each time the function at Address, which has
  // the FormatToBuffer signature (Buffer, Size, Format, Arguments), returns:
  // the text it left in Buffer and the count it returned. Several may be
  // watched (one per module of a dispatching run); 0 turns them all off.
  void WatchMessages(uint32_t Address);

  // Hooks of a dispatching run. A service handler serves every trap of the
  // services table (without one only GetBootMode is served); a notify
  // callback its outcome asks for runs before the service returns. A port
  // handler answers ports the platform does not have (empty: the access
  // faults). The memory observer sees accesses to logged RAM ranges; the
  // code observer sees each instruction before it runs and stops the run
  // by returning false.
  using ServiceHandler = std::function<ServiceOutcome(
      uint32_t Index, const std::function<std::optional<uint32_t>(uint32_t)> &Arg)>;
  using PortHandler =
      std::function<std::optional<uint32_t>(bool Write, uint16_t Port, int Size, uint32_t Value)>;
  using MemoryObserver =
      std::function<void(bool Write, uint32_t Address, int Size, uint32_t Value)>;
  using CodeObserver = std::function<bool(uint32_t Address)>;
  // PCI configuration cycles of the PCI configuration PPI (Bdf: bus << 8 |
  // device << 3 | function); reads return the value. Without one the PPI
  // reads all ones.
  using PciHandler = std::function<uint32_t(bool Write, uint32_t Bdf, uint32_t Register, int Size,
                                            uint32_t Value)>;
  void SetPciHandler(PciHandler Handler);
  void SetServiceHandler(ServiceHandler Handler);
  void SetPortHandler(PortHandler Handler);
  void SetMmioObserver(MemoryObserver Observer);
  void SetCodeObserver(CodeObserver Observer);

  // A module's image copied into RAM (a PEIM shadowed into permanent
  // memory): its executable sections run as code, with the counter and
  // the other special instructions served as in the image. The bytes must
  // already be in memory; RAM stays writable.
  void AddCode(const LoadedImage &Copy);

  // Memory as the services see it: writes only where the code may write.
  GuestMemory &Memory();
  // Registers of the running call (for a debugger at a stop): Unicorn's
  // x86 register ids.
  uint32_t Register(int UnicornId);
  void SetRegister(int UnicornId, uint32_t Value);

  struct State;

 private:
  std::unique_ptr<State> S;
  std::unique_ptr<GuestMemory> Mem;
};

// The module's counter-rate rule (sim/counter_rate.h).
using ::TSC_FALLBACK_HZ;
using sim::TscHzFromCpuid;

}  // namespace pulsetrail::emu
