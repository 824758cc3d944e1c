// The GUIDs the image formats and the packer name.
#pragma once

#include "tools/common/guid.h"

namespace pulsetrail {

// The file system of a volume whose files have 24-byte headers.
extern const Guid FFS2_FILE_SYSTEM_GUID;
extern const Guid FFS3_FILE_SYSTEM_GUID;
// The name of pulsetrail's own PEIM inside a volume.
extern const Guid PULSETRAIL_MODULE_GUID;

}  // namespace pulsetrail
