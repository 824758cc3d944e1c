// The firmware image from the build, read once, and helpers that keep a
// damaged copy's checksums right so a test reaches the check it aims at.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pulsetrail::test {

const std::vector<uint8_t> &BuiltPe();   // pulsetrail.efi
const std::vector<uint8_t> &BuiltTe();   // pulsetrail.te
const std::vector<uint8_t> &BuiltFfs();  // pulsetrail.ffs
const std::vector<uint8_t> &BuiltFv();   // pulsetrail.fv

// Recomputes both integrity checks of the FFS file at Offset.
void FixFfsChecksums(std::vector<uint8_t> &Bytes, size_t Offset = 0);
// Recomputes a volume's header checksum.
void FixFvChecksum(std::vector<uint8_t> &Fv);

// Offset of the first section of Type in the FFS file at the start of Bytes.
size_t FfsSectionOffset(const std::vector<uint8_t> &Ffs, uint8_t Type);

}  // namespace pulsetrail::test
