// Moving a PE32's base relocation table out of a section of its own and onto
// the end of the section before it. A TE image keeps every section header
// (40 bytes each) and every section's alignment padding; the relocation
// table needs neither: loaders find it through the base relocation
// directory, wherever in the image it lies, and it only has to be 4-byte
// aligned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pulsetrail {

// The PE32 image in Bytes with its last section, when that section holds the
// base relocation table and nothing else, folded into the section before it:
// the table is copied to the first 4-byte boundary past that section's
// VirtualSize, the section grows to end with it (VirtualSize to the table's
// end, SizeOfRawData to the next FileAlignment), the last section header is
// removed and zeroed, and the base relocation directory, NumberOfSections,
// SizeOfImage, SizeOfCode and SizeOfInitializedData follow. Every other
// section, RVA and the relocation entries stay as they are, so the image runs
// and relocates as before. An image whose relocations are not in a last
// section of their own comes back unchanged. Throws FileError naming File
// when the two sections do not lie back to back in the file and in memory,
// when another directory points into the relocation section, or when
// anything follows the last section in the file.
std::vector<uint8_t> FoldRelocations(const std::vector<uint8_t> &Bytes, const std::string &File);

}  // namespace pulsetrail
