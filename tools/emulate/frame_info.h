// Call frame information (DWARF .debug_frame) worked out from the code, for
// an image whose compiler gives none (clang emits no frame information for
// 32-bit COFF) and that keeps no frame pointer: how far the stack pointer
// lies below the return address at each instruction, followed along every
// path of each function, so that a debugger can unwind through it.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace pulsetrail::emu {

// Code lies at CodeAddress; Functions are [start, end) addresses in it. A
// function whose stack the walk cannot follow (the stack pointer loaded from
// elsewhere) is described up to the first such instruction.
std::vector<uint8_t> DebugFrameFromCode(
    const std::vector<uint8_t> &Code, uint32_t CodeAddress,
    const std::vector<std::pair<uint32_t, uint32_t>> &Functions);

}  // namespace pulsetrail::emu
