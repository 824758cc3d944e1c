// Post-link step of the firmware image and the test modules: checks that the
// debug link's code is the image's code and writes the debug file, an ELF
// file with the image's sections and the DWARF of the debug link (see
// tools/emulate/debug_file.h).
//   debug_file IMAGE.efi DEBUG-LINK.efi IMAGE.map OUT.debug
#include <cstdio>
#include <exception>
#include <string>

#include "tools/common/file_io.h"
#include "tools/common/output_file.h"
#include "tools/emulate/debug_file.h"
#include "tools/image/map_file.h"

int main(int argc, char **argv) {
  if (argc != 5) {
    bool Help = argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h");
    std::fprintf(Help ? stdout : stderr,
                 "usage: debug_file IMAGE.efi DEBUG-LINK.efi IMAGE.map OUT.debug\n"
                 "Checks that DEBUG-LINK.efi, the same objects linked with their DWARF kept, has\n"
                 "the code of IMAGE.efi, and writes OUT.debug: an ELF file with the image's\n"
                 "sections and that DWARF, for GDB and the coverage report.\n");
    return Help ? 0 : 2;
  }
  try {
    const std::string Image = argv[1], Debug = argv[2], Map = argv[3], Out = argv[4];
    std::vector<uint8_t> MapText = pulsetrail::ReadFile(Map, pulsetrail::MAP_INPUT);
    pulsetrail::WriteFileAtomic(
        Out, pulsetrail::emu::DebugFileFromLinks(
                 pulsetrail::ReadFile(Image), Image, pulsetrail::ReadFile(Debug), Debug,
                 pulsetrail::ReadMapFile(std::string(MapText.begin(), MapText.end()), Map)));
  } catch (const std::exception &E) {
    std::fprintf(stderr, "debug_file: %s\n", E.what());
    return 1;
  }
  return 0;
}
