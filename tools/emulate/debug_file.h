// The debug file the build keeps beside an image: the DWARF line tables and
// functions of the image's code, in an ELF file that DWARF readers and GDB
// open, with the image's sections at the addresses the DWARF uses.
//
// The image that goes to flash is linked without debug information; a second
// link of the same objects keeps the DWARF sections. Its section table is
// longer and a debug directory joins its constants, so its sections lie
// higher, each by its own amount; the code must be the same otherwise, which
// is checked byte by byte (relocated words by where their targets moved)
// before the debug file is written.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pulsetrail::emu {

// Symbols are the image's map symbols (RVAs of the image): those that lie in
// code the line table covers become the file's function symbols, by their
// undecorated names, and the functions whose call frames .debug_frame
// describes (frame_info.h). Throws Error naming DebugName and the first RVA
// where the code differs, or the section that does not match, when the two
// links disagree.
std::vector<uint8_t> DebugFileFromLinks(const std::vector<uint8_t> &Flash,
                                        const std::string &FlashName,
                                        const std::vector<uint8_t> &Debug,
                                        const std::string &DebugName,
                                        const std::map<std::string, uint32_t> &Symbols);

}  // namespace pulsetrail::emu
