// Post-link step of the firmware image: moves the NT headers of the PE32 the
// linker wrote down to the end of its headers (see
// tools/image/header_gap.h), replacing the file whole.
//   close_header_gap IMAGE.efi
// lld-link sizes the headers for the three sections the image has before
// /merge:.rdata=.text, so 48 bytes of padding followed the two section
// headers that remain, and a TE image keeps them; lld 14 ignores /stub, the
// other way to move the section table.
#include <cstdio>
#include <exception>
#include <string>

#include "tools/common/file_io.h"
#include "tools/common/output_file.h"
#include "tools/image/header_gap.h"

int main(int argc, char **argv) {
  if (argc != 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
    std::fprintf(argc == 2 ? stdout : stderr,
                 "usage: close_header_gap IMAGE.efi\n"
                 "Moves the PE32's NT headers down so that its section table ends where its\n"
                 "headers end; the TE image made from it then has no padding before its first\n"
                 "section. Sections, RVAs and relocations are unchanged.\n");
    return argc == 2 ? 0 : 2;
  }
  try {
    const std::string Path = argv[1];
    pulsetrail::WriteFileAtomic(Path, pulsetrail::CloseHeaderGap(pulsetrail::ReadFile(Path), Path));
  } catch (const std::exception &E) {
    std::fprintf(stderr, "close_header_gap: %s\n", E.what());
    return 1;
  }
  return 0;
}
