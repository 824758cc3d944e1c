// One IA-32 instruction as text, for fault reports and traces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pulsetrail::emu {

// Disassembles the first instruction of Code (at Address): "in al, dx".
// Falls back to the bytes in hex when Capstone cannot decode them.
std::string DisassembleOne(const std::vector<uint8_t> &Code, uint32_t Address);

}  // namespace pulsetrail::emu

namespace pulsetrail::emu {

// Addresses of the instructions a linear sweep of Code (at Address) finds;
// an undecodable byte is stepped over. INT3 filler between functions is left
// out.
std::vector<uint32_t> InstructionStarts(const std::vector<uint8_t> &Code, uint32_t Address);

}  // namespace pulsetrail::emu

namespace pulsetrail::emu {

// How the instruction at the start of Code (at Address) moves control, for
// the coverage of calls and branches. Target is set for a direct call or
// jump; Next is the address of the instruction after it.
struct ControlTransfer {
  enum Type : uint8_t { Other, Call, Return, Jump, ConditionalJump };
  Type Kind = Other;
  uint32_t Next = 0;
  std::optional<uint32_t> Target;
};
ControlTransfer ControlTransferAt(const std::vector<uint8_t> &Code, uint32_t Address);

}  // namespace pulsetrail::emu
