// The boot trail in extended CMOS: the record of the module entered last in
// this boot, and up to three earlier boots. See trail/trail_map.h for the
// register map.
#pragma once

#include "platform/efi_types.h"

// Steps that follow formatting: for a module-entry message among the first
// Length characters of Text, starts a new boot on a PEI-core entry and
// records the entry in slot 0. Any other message leaves the hardware
// untouched. Text is never null (the channel passes its message buffer), so
// the null checks of the marker search and the fingerprint are left out.
__attribute__((nonnull)) VOID RecordEntryMessage(const CHAR8 *Text, UINT32 Length);
