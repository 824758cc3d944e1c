// Post-link step of the firmware image: moves the base relocation table from
// the section of its own the linker gives it onto the end of the code (see
// tools/image/reloc_fold.h), writing the result to a new file.
//   fold_relocations LINKED.efi IMAGE.efi
// lld-link refuses to merge .reloc into another section; folded afterwards,
// the TE image has one section header, 40 bytes, fewer and no alignment
// padding between the code and the table.
#include <cstdio>
#include <exception>
#include <string>

#include "tools/common/file_io.h"
#include "tools/common/output_file.h"
#include "tools/image/reloc_fold.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    bool Help = argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h");
    std::fprintf(Help ? stdout : stderr,
                 "usage: fold_relocations LINKED.efi IMAGE.efi\n"
                 "Writes IMAGE.efi: the PE32 LINKED.efi with its base relocation table moved\n"
                 "from a last section of its own onto the end of the section before it, that\n"
                 "section header removed. Code, RVAs and relocation entries are unchanged.\n");
    return Help ? 0 : 2;
  }
  try {
    const std::string In = argv[1], Out = argv[2];
    pulsetrail::WriteFileAtomic(Out, pulsetrail::FoldRelocations(pulsetrail::ReadFile(In), In));
  } catch (const std::exception &E) {
    std::fprintf(stderr, "fold_relocations: %s\n", E.what());
    return 1;
  }
  return 0;
}
