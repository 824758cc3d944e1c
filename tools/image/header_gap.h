// Moving a PE32's NT headers down so that its section table ends where its
// headers end. A TE image keeps everything from the section table on, so
// the zero padding a linker leaves between the section table and the first
// section is carried into the TE image; moved below the NT headers, into the
// part the TE image strips, it costs nothing there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pulsetrail {

// The PE32 image in Bytes with its NT headers (signature, file header,
// optional header, section table) moved down by the zero padding between
// the section table and SizeOfHeaders, rounded down to the 8-byte alignment
// of the NT headers, e_lfanew updated, and the bytes they left zeroed. The
// sections, their RVAs and file offsets, SizeOfHeaders and every other field
// stay as they are, so the image runs and relocates as before. An image
// without such padding comes back unchanged. Throws FileError naming File
// for a malformed image or padding that is not all zero.
std::vector<uint8_t> CloseHeaderGap(const std::vector<uint8_t> &Bytes, const std::string &File);

}  // namespace pulsetrail
