// Fuzzes the PEI services as a module would call them: the input holds
// what the module brings (its flash: a volume, descriptors, GUIDs; the
// contents of its stack) and the calls it makes, each a table entry and
// six arguments that are pointers into flash or the stack, or plain
// numbers (never into the heap: a module that points a service at the HOB
// list itself may break it, the services alone must not). After every call the HOB list must still
// be walkable from the PHIT to its end inside the heap, an entry that is not modelled must be
// answered as unsupported, and the phase's records grow by at most the call made.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/targets/parser_check.h"
#include "tools/emulate/pei_services.h"

namespace {

using namespace pulsetrail::emu;

constexpr uint32_t FLASH = 0xFFFF0000, FLASH_SIZE = 0x10000;
constexpr uint32_t STACK = 0x20000, STACK_SIZE = 0x1000;
constexpr uint32_t HEAP = 0x100000, HEAP_SIZE = 0x10000;
constexpr uint32_t SERVICES = 0x40000;
constexpr size_t MAX_CALLS = 64;
constexpr size_t CALL_BYTES = 1 + 6 * 2;

uint16_t Little16(const uint8_t *P) { return uint16_t(P[0] | P[1] << 8); }

// An argument: the first byte picks the kind, the second where.
uint32_t Argument(const uint8_t *P) {
  const uint32_t At = uint32_t(P[1]) * 8;
  switch (P[0] & 7) {
    case 0: return FLASH + At;
    case 1: return STACK + At;
    case 2: return FLASH + FLASH_SIZE - 0x800 + At;
    case 3: return SERVICES;
    case 4: return P[1];
    case 5: return uint32_t(P[1]) << 12;
    case 6: return 0;
    default: return 0xFFFFFF00u | P[1];
  }
}

void CheckHobs(RegionMemory &Memory) {
  uint32_t At = HEAP;
  for (int Hobs = 0; Hobs < 0x2000; ++Hobs) {
    uint8_t Header[8];
    if (!Memory.Read(At, Header, 8)) fuzz::Broken("the HOB list leaves the heap", "");
    const uint16_t Type = Little16(Header), Length = Little16(Header + 2);
    if (Type == 0xFFFF) return;  // the end
    if (Length < 8 || Length % 8 != 0)
      fuzz::Broken("a HOB of a bad length", std::to_string(Length));
    At += Length;
  }
  fuzz::Broken("the HOB list has no end", "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 4) return 0;
  const size_t FlashBytes = std::min<size_t>(Little16(Data), Size - 4);
  const size_t StackBytes = std::min<size_t>(Data[2] * 16u, Size - 4 - FlashBytes);
  const uint8_t *Flash = Data + 4, *Stack = Flash + FlashBytes, *Calls = Stack + StackBytes;
  const size_t CallCount = std::min(MAX_CALLS, (Size - 4 - FlashBytes - StackBytes) / CALL_BYTES);

  RegionMemory Memory;
  Memory.Add(FLASH, FLASH_SIZE, false, "flash");
  Memory.Add(STACK, STACK_SIZE, true, "the stack");
  Memory.Add(HEAP, HEAP_SIZE, true, "the heap");
  Memory.Load(FLASH, std::vector<uint8_t>(Flash, Flash + FlashBytes));
  Memory.Load(STACK, std::vector<uint8_t>(Stack, Stack + std::min<size_t>(StackBytes, STACK_SIZE)));
  PeiPhase Phase;
  Phase.ServicesPointer = SERVICES;
  Phase.BootMode = Data[3];
  Phase.Module = "fuzzed";
  Phase.Volumes = {FLASH};
  if (!Phase.Hobs.Build(Memory, HEAP, HEAP_SIZE, Phase.BootMode)) fuzz::Broken("no HOB list", "");

  for (size_t C = 0; C < CallCount; ++C) {
    const uint8_t *Call = Calls + C * CALL_BYTES;
    const uint32_t Index = Call[0] % (PEI_SERVICE_COUNT + 2);
    uint32_t Args[6];
    for (int A = 0; A < 6; ++A) Args[A] = Argument(Call + 1 + 2 * A);
    const size_t Records = Phase.Calls.size() + Phase.StatusCodes.size() + Phase.Unsupported.size();
    const ServiceOutcome O =
        CallService(Phase, Memory, Index, [&](uint32_t N) -> std::optional<uint32_t> {
          if (N >= 6) return std::nullopt;
          return Args[N];
        });
    if (Index < PEI_SERVICE_COUNT && !ServiceInfo(Index).Modelled && !O.Unsupported && !O.Fault) {
      fuzz::Broken("an entry not modelled was served", ServiceInfo(Index).Name);
    }
    const size_t Now = Phase.Calls.size() + Phase.StatusCodes.size() + Phase.Unsupported.size();
    if (Now > Records + 3) fuzz::Broken("one call left more than its records", "");
    CheckHobs(Memory);
    if (O.Stop || O.Fault) break;
  }
  return 0;
}
