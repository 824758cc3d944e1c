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
  // The line of four strings and a character.
  const char *PortName;
  const char *DriverName;
  const char *BusName;
  const char *DeviceId;
  uint32_t SlotLetter;
  // The line of two times.
  EFI_TIME LastBoot;
  // The line of grouped and signed numbers; the peers, which have no
  // thousands separator of their own (in the C locale), get each grouped
  // number as its groups of three digits.
  uint32_t Pages;      // 1,048,576
  uint32_t PagesFree;  // 262,144
  int32_t Delta;       // +15
  int32_t Drift;       // " 7"
  int32_t Skew;        // -3
  int32_t Sum;         // -1,234,567
  int32_t Max;         // 999
  uint32_t PagesGroups[3];
  uint32_t PagesFreeGroups[2];
  uint32_t SumGroups[3];  // of the magnitude
  // The two statuses that take no error name: a warning and one without
  // any name.
  EFI_STATUS Warning;
  const char *WarningName;
  EFI_STATUS UnknownStatus;
};

extern Arguments Args;

}  // namespace bench
