// Module names from firmware volumes and FFS files, listed by the image
// tools' own parser.
#include "tools/trail/volume_names.h"

#include "tools/common/file_io.h"
#include "tools/image/ffs.h"
#include "tools/image/load.h"

namespace pulsetrail {

void LoadVolumeNames(NameTable &Names, const std::vector<uint8_t> &Bytes,
                     const std::string &Origin) {
  size_t Count = 0;
  for (const auto &File : ListFirmwareFiles(Bytes, Origin)) {
    if (File.Type == FV_FILETYPE_FFS_PAD) {
      continue;
    }
    AddModuleName(Names, File.NameText,
                  File.UiName.empty() ? std::string(UNNAMED_FILE) : File.UiName, Origin);
    ++Count;
  }
  Names.Sources.push_back({Origin, "firmware files", Count});
}

void LoadVolumeNamesFile(NameTable &Names, const std::string &Path) {
  LoadVolumeNames(Names, ReadFile(Path, IMAGE_INPUT), Path);
}

}  // namespace pulsetrail
