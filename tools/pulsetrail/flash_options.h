// Options shared by the subcommands that take a whole flash image: the
// volume chosen (--volume N|GUID|0xOFFSET) and where the image is mapped
// (--flash-base ADDR).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "tools/image/flash.h"
#include "tools/image/flash_edit.h"

namespace pulsetrail {

struct FlashOptions {
  std::string Volume, FlashBase;
  CLI::Option *VolumeOption = nullptr, *FlashBaseOption = nullptr;

  void AddFlashBase(CLI::App *C);
  void AddVolume(CLI::App *C, const std::string &Help =
                                  "The volume: its index as inspect lists it, the name "
                                  "GUID of its extended header, or 0x and its offset in "
                                  "the image");
  // Checked values.
  std::optional<uint64_t> Base() const;
  VolumeChoice Choice() const;

 private:
  VolumeChoice ChoiceOf() const;

 public:
  // Reads the image file mapped as asked.
  FlashImage Read(const std::string &Path) const;
};

}  // namespace pulsetrail
