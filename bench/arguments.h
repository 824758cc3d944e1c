// The arguments of the benchmark messages. They live in their own translation
// unit so that no contender's call can be folded at compile time.
#pragma once

#include <cstdint>

#include "platform/efi_types.h"

namespace bench {

struct Arguments {
  EFI_GUID ModuleGuid;
  EFI_STATUS Status;
  const char *StatusName;  // what the engine's status table gives for Status
  uint32_t PadAddress;
  uint32_t PadValue;
  int32_t HoldMicroseconds;
  uint32_t Attempt;
  uint64_t TscStart;
  uint64_t TscTarget;
  const char *ModuleName;
  EFI_TIME Time;
  // The long memory-initialisation line.
  int32_t Channel;
  const char *DimmKind;
  uint32_t Ranks;
  uint32_t RankMiB;
  uint32_t MemoryBase;
  const char *EccState;
  uint32_t RefreshMicroseconds;
  uint32_t Tcl, Trcd, Trp, Tras;
  uint32_t DxeIpl;
  uint32_t StackBytes;
  uint32_t StackBase;
  uint32_t HobCount;
  const char *BootPath;
  const char *NextStage;
};

extern Arguments Args;

}  // namespace bench
