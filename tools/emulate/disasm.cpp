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
