#include "tools/emulate/gdb_bridge.h"

#include <fmt/core.h>
#include <unicorn/unicorn.h>

namespace pulsetrail::emu {

namespace {

constexpr int SIGTRAP_NUMBER = 5, SIGSEGV_NUMBER = 11;

// GDB's i386 numbering to Unicorn's.
constexpr int UNICORN_REGISTER[GDB_REGISTER_COUNT] = {
    UC_X86_REG_EAX, UC_X86_REG_ECX,    UC_X86_REG_EDX, UC_X86_REG_EBX,
    UC_X86_REG_ESP, UC_X86_REG_EBP,    UC_X86_REG_ESI, UC_X86_REG_EDI,
    UC_X86_REG_EIP, UC_X86_REG_EFLAGS, UC_X86_REG_CS,  UC_X86_REG_SS,
    UC_X86_REG_DS,  UC_X86_REG_ES,     UC_X86_REG_FS,  UC_X86_REG_GS};

class MachineTarget : public GdbTarget {
 public:
  explicit MachineTarget(Machine &M) : M(M) {}
  uint32_t Register(int N) override { return M.Register(UNICORN_REGISTER[N]); }
  void SetRegister(int N, uint32_t V) override { M.SetRegister(UNICORN_REGISTER[N], V); }
  bool ReadMemory(uint32_t A, uint8_t *Out, uint32_t Size) override {
    return M.Memory().Read(A, Out, Size);
  }
  bool WriteMemory(uint32_t A, const uint8_t *Data, uint32_t Size) override {
    return M.Memory().Write(A, Data, Size);
  }
  // `monitor registers`: the machine's registers by their own names, so a
  // session can hold them against what the debugger reads through its
  // numbering.
  std::string Monitor(const std::string &Command) override {
    if (Command != "registers") {
      return fmt::format("unknown monitor command \"{}\"; the emulator knows: registers\n",
                         Command);
    }
    static constexpr struct {
      const char *Name;
      int Id;
    } BY_NAME[] = {{"eax", UC_X86_REG_EAX},       {"ebx", UC_X86_REG_EBX}, {"ecx", UC_X86_REG_ECX},
                   {"edx", UC_X86_REG_EDX},       {"esi", UC_X86_REG_ESI}, {"edi", UC_X86_REG_EDI},
                   {"ebp", UC_X86_REG_EBP},       {"esp", UC_X86_REG_ESP}, {"eip", UC_X86_REG_EIP},
                   {"eflags", UC_X86_REG_EFLAGS}, {"cs", UC_X86_REG_CS},   {"ds", UC_X86_REG_DS},
                   {"es", UC_X86_REG_ES},         {"fs", UC_X86_REG_FS},   {"gs", UC_X86_REG_GS},
                   {"ss", UC_X86_REG_SS}};
    std::string Out;
    for (const auto &R : BY_NAME) Out += fmt::format("{} 0x{:x}\n", R.Name, M.Register(R.Id));
    return Out;
  }

 private:
  Machine &M;
};

}  // namespace

bool GdbBridge::OnInstruction(uint32_t Address) {
  if (Detached || !Server.Connected()) return true;
  // Until Started is set, the first instruction stops without asking the server about breakpoints
  // or steps.
  if (Started && !Server.ShouldStop(Address)) return true;
  Started = true;
  MachineTarget Target(M);
  GdbResume R = Server.Stop(Target, SIGTRAP_NUMBER);
  if (R == GdbResume::Kill) return false;
  // After a detach the code runs on without further stops.
  if (R == GdbResume::Detach) Detached = true;
  return true;
}

// The server sends nothing here if the client has already gone.
void GdbBridge::Finished(bool Faulted) {
  if (Faulted) {
    Server.Killed(SIGSEGV_NUMBER);
  } else {
    Server.Exited(0);
  }
}

}  // namespace pulsetrail::emu
