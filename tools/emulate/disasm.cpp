/*
 * Decodes 32-bit x86 code with Capstone, either one instruction into text or a whole block into
 * the addresses where instructions start. Each call opens and closes its own handle, so nothing
 * carries over between calls.
 */
#include "tools/emulate/disasm.h"

#include <capstone/capstone.h>
#include <fmt/core.h>

namespace pulsetrail::emu {

std::string DisassembleOne(const std::vector<uint8_t> &Code, uint32_t Address) {
  std::string Hex;
  for (size_t I = 0; I < Code.size() && I < 8; ++I) {
    Hex += fmt::format("{}{:02X}", I ? " " : "", Code[I]);
  }
  csh Handle;
  if (cs_open(CS_ARCH_X86, CS_MODE_32, &Handle) != CS_ERR_OK) {
    return "bytes " + Hex;
  }
  cs_insn *Insn = nullptr;
  size_t Count = cs_disasm(Handle, Code.data(), Code.size(), Address, 1, &Insn);
  std::string Text;
  if (Count == 1) {
    // Instructions without operands, such as "ret", have an empty op_str; the test avoids a
    // trailing space.
    Text = Insn[0].op_str[0] ? fmt::format("{} {}", Insn[0].mnemonic, Insn[0].op_str)
                             : std::string(Insn[0].mnemonic);
    cs_free(Insn, Count);
  } else {
    Text = "undecodable bytes " + Hex;
  }
  cs_close(&Handle);
  return Text;
}

}  // namespace pulsetrail::emu

namespace pulsetrail::emu {

std::vector<uint32_t> InstructionStarts(const std::vector<uint8_t> &Code, uint32_t Address) {
  std::vector<uint32_t> Out;
  csh Handle;
  if (cs_open(CS_ARCH_X86, CS_MODE_32, &Handle) != CS_ERR_OK) return Out;
  cs_insn *Insn = cs_malloc(Handle);
  const uint8_t *P = Code.data();
  size_t Left = Code.size();
  uint64_t At = Address;
  while (Left > 0) {
    // Tested only where an instruction would start, so a 0xCC inside an operand is kept. 55 CC C3
    // at 0x1000 gives 0x1000 and 0x1002.
    if (*P == 0xCC) {
      ++P, --Left, ++At;
      continue;
    }
    uint64_t Here = At;
    // On success this advances P, Left and At itself, hence the saved Here; on failure they stay
    // put and are stepped by hand.
    if (cs_disasm_iter(Handle, &P, &Left, &At, Insn)) {
      Out.push_back(static_cast<uint32_t>(Here));
    } else {
      ++P, --Left, ++At;
    }
  }
  cs_free(Insn, 1);
  cs_close(&Handle);
  return Out;
}

}  // namespace pulsetrail::emu
