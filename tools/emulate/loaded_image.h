// The image the emulator runs is the image library's loaded image: its bytes
// as they sit in flash, where they sit, how RVAs map to addresses, which
// sections may be written or executed, and the RVAs of the functions it
// calls.
#pragma once

#include "tools/image/load.h"

namespace pulsetrail::emu {

using pulsetrail::ImageSection;
using pulsetrail::LoadedImage;

}  // namespace pulsetrail::emu
