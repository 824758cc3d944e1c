// The emulated IA-32 platform the image runs on: flat 32-bit memory with the
// image where it runs in place, a cache-as-RAM stack, a PEI services table,
// the RTC and extended CMOS behind ports 0x70-0x73, the PD reset pad
// register, CPUID leaf 0x15 and a virtual time-stamp counter.
//
// Everything the image does outside plain computation is either one of those
// devices (recorded, with the virtual time) or a fault that stops the run.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/emulate/loaded_image.h"

namespace pulsetrail::emu {

// Fixed places of the platform. The image must not overlap them.
constexpr uint32_t CAR_BASE = 0xFEF00000;  // cache-as-RAM: the stack
constexpr uint32_t CAR_SIZE = 0x10000;
constexpr uint32_t STACK_TOP = CAR_BASE + CAR_SIZE;
constexpr uint32_t STACK_PATTERN = 0x5AA5F00Du;
constexpr uint32_t ARENA_BASE = 0xFEF20000;  // arguments and buffers of calls
constexpr uint32_t ARENA_SIZE = 0x10000;
constexpr uint32_t HOST_PAGE = 0xFEF40000;  // services table, pointer, traps
constexpr uint32_t PAD_CFG_ADDRESS = 0xE0D50680;
constexpr uint32_t PAD_PAGE = PAD_CFG_ADDRESS & ~0xFFFu;

// RTC time as the platform holds it (binary; the chip presents it as BCD).
struct RtcTime {
  uint16_t Year = 2026;
  uint8_t Month = 12;
  uint8_t Day = 25;
  uint8_t Hour = 14;
  uint8_t Minute = 37;
  uint8_t Second = 0;
};

struct MachineConfig {
  uint32_t Cpuid15Eax = 2;  // ratio denominator
  uint32_t Cpuid15Ebx = 157;  // ratio numerator
  uint32_t Cpuid15Ecx = 0;  // crystal Hz, 0 = not reported
  uint64_t TscStart = 0;
  uint64_t TicksPerInstruction = 1;
  // What one PAUSE costs on top of its instruction tick. Spinning on the
  // counter costs about this much per round, so it bounds the overshoot of
  // a wait; a large value keeps a 100 ms wait to a few hundred thousand
  // instructions.
  uint64_t PauseTicks = 1000;
  uint64_t InstructionLimit = 20'000'000;  // per call
  RtcTime Rtc;
  uint32_t BootMode = 0;
  uint32_t BootModeStatus = 0;  // what GetBootMode returns
};

enum class EventKind : uint8_t {
  PortRead,     // Address = port, Value = byte read
  PortWrite,    // Address = port, Value = byte written
  PadWrite,     // Address = physical address, Value = stored value, Size bytes
  Cpuid,        // Address = leaf, Value = EAX, Extra = EBX, Extra2 = ECX
  Rdtsc,        // Value64 = counter value returned; consecutive reads are one
                // event: Count reads, the last returning LastValue64
  GetBootMode,  // Value = boot mode stored, Extra = status returned
  Message,      // a formatted message: Text, Value = count; Address = buffer
};

struct Event {
  EventKind Kind;
  uint8_t Size = 1;
  uint32_t Address = 0;
  uint32_t Value = 0;
  uint32_t Extra = 0;
  uint32_t Extra2 = 0;
  uint64_t Value64 = 0;
  uint64_t Count = 1;
  uint64_t LastValue64 = 0;
  uint64_t LastTick = 0;
  uint64_t Tick = 0;         // virtual counter at the access
  uint64_t Instruction = 0;  // instructions executed before it, this call
  uint32_t Eip = 0;
  std::string Text;  // Message only
};

struct Fault {
  std::string What;         // one line
  uint32_t Eip = 0;         // instruction that caused it
  std::string Instruction;  // disassembled, or the bytes when undecodable
};

// One argument of a cdecl call, as an IA-32 caller lays it out.
struct Arg {
  enum class Kind : uint8_t { Word, Quad, Blob, Null } What;
  uint64_t Value = 0;         // Word (low 32 bits) or Quad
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
  uint32_t PeakStack = 0;      // bytes of the stack ever touched
  std::vector<Event> Events;   // hardware accesses, in order
  std::vector<uint32_t> BlobAddresses;  // where each Blob argument was put
  bool CalleeSavedKept = true;  // EBX, ESI, EDI, EBP and ESP as cdecl demands
};

class Machine {
 public:
  // Throws pulsetrail::Error when the image overlaps the platform's fixed
  // regions or cannot be mapped.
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

  // Reads emulated memory; throws Error when unmapped.
  std::vector<uint8_t> Read(uint32_t Address, uint32_t Size);
  // Replaces bytes of the image in memory (for fault tests).
  void Patch(uint32_t Address, const std::vector<uint8_t> &Bytes);

  uint64_t Tick() const;

  // Records a Message event each time the function at Address, which has
  // the FormatToBuffer signature (Buffer, Size, Format, Arguments), returns:
  // the text it left in Buffer and the count it returned. 0 turns it off.
  void WatchMessages(uint32_t Address);

  struct State;

 private:
  std::unique_ptr<State> S;
};

// Counter frequency the module derives from CPUID leaf 0x15 (0 when not
// enumerated), computed as the module computes it.
uint64_t TscHzFromCpuid(uint32_t Eax, uint32_t Ebx, uint32_t Ecx);
// The rate the module falls back to when the frequency is not enumerated.
constexpr uint64_t TSC_FALLBACK_HZ = 5'000'000'000ull;

}  // namespace pulsetrail::emu
