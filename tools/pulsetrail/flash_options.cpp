#include "tools/pulsetrail/flash_options.h"

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/common/file_io.h"
#include "tools/common/guid.h"
#include "tools/common/number.h"
#include "tools/pulsetrail/commands.h"

namespace pulsetrail {

void FlashOptions::AddFlashBase(CLI::App *C) {
  FlashBaseOption =
      C->add_option(
           "--flash-base", FlashBase,
           "Address of the image's first byte (default: a flash image ends at 4 GiB, its BIOS "
           "region when it has a descriptor; a lone volume sits where its TE images run)")
          ->type_name("ADDR");
}

void FlashOptions::AddVolume(CLI::App *C, const std::string &Help) {
  VolumeOption = C->add_option("--volume", Volume, Help)->type_name("N|GUID|0xOFFSET");
}

std::optional<uint64_t> FlashOptions::Base() const {
  if (FlashBaseOption == nullptr || FlashBaseOption->count() == 0) return std::nullopt;
  return CheckingUsage([&] {
    return ParseNumber32(FlashBase, "--flash-base",
                         "a 32-bit address such as 0xFF000000 (decimal or 0x-hex)");
  });
}

VolumeChoice FlashOptions::Choice() const {
  return CheckingUsage([&] { return ChoiceOf(); });
}

// Sets one field of the choice, or none without --volume. The order decides the meaning: a GUID
// first, then a 0x prefix as an offset, and the rest as an index. So "2" is the volume with index
// 2, while "0x48000" is offset 294912.
VolumeChoice FlashOptions::ChoiceOf() const {
  VolumeChoice C;
  if (VolumeOption == nullptr || VolumeOption->count() == 0) return C;
  RequireValue(VolumeOption, Volume, "a volume index, name GUID or 0x-offset");
  if (auto G = ParseGuid(Volume)) {
    C.Name = *G;
  } else if (Volume.rfind("0x", 0) == 0 || Volume.rfind("0X", 0) == 0) {
    C.Offset = ParseNumber(Volume, "--volume", MAX_FLASH_IMAGE_SIZE,
                           "0x and a volume's offset in the image");
  } else {
    C.Index =
        ParseNumber(Volume, "--volume", 0xFFFF, "a volume index, a name GUID or 0x and an offset");
  }
  return C;
}

// Base() is evaluated here, so a bad --flash-base throws from Read, even after Choice() has
// succeeded.
FlashImage FlashOptions::Read(const std::string &Path) const {
  return ReadFlashImage(ReadFile(Path, IMAGE_INPUT), Path, Base());
}

}  // namespace pulsetrail
