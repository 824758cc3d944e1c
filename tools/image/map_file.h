// The linker's map file beside the image: public symbols and their RVAs.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace pulsetrail {

// Symbol name -> RVA. C symbols are listed by their C name: the leading
// underscore the IA-32 object format adds is removed ("__ModuleEntryPoint"
// is "_ModuleEntryPoint", "_TrailDebugPrint" is "TrailDebugPrint"); C++
// symbols keep their decorated name.
using SymbolTable = std::map<std::string, uint32_t>;

// Reads the text of a map file written by lld-link (/map). Throws FileError
// naming the line's offset when the preferred load address is missing or a
// symbol line is malformed.
SymbolTable ReadMapFile(const std::string &Text, const std::string &File);

// The map file that belongs to an image file: same folder, same base name,
// ".map" extension.
std::string MapPathFor(const std::string &ImagePath);

}  // namespace pulsetrail
