// Unicorn's callbacks, routed to the parts of the machine; no C++
// exception crosses them.
#include <csetjmp>
#include <csignal>
#include <cstring>

#include <fmt/core.h>

#include "tools/emulate/machine_state.h"
#include "tools/emulate/processor_tables.h"

namespace pulsetrail::emu {

namespace {

Machine::State &StateOf(void *User) { return *static_cast<Machine::State *>(User); }

// Unicorn's translator aborts the process (a "tcg fatal error") on some
// encodings a processor rejects as invalid opcodes, e.g. LOCK CMP with a
// memory operand or a far JMP through a register: the abort comes while a
// block of the image's code is translated, before any hook sees it. While
// the emulation runs, SIGABRT jumps back here instead; only C frames of
// Unicorn lie between, and the engine is not used again afterwards.
sigjmp_buf *TranslatorAbort = nullptr;

extern "C" void OnTranslatorAbort(int) {
  if (TranslatorAbort != nullptr) siglongjmp(*TranslatorAbort, 1);
}

// No C++ exception may cross Unicorn's C frames: one thrown while serving an
// instruction (an allocation failing, say) stops the run and is reported as
// its fault. Fallback is what the hook returns to Unicorn then.
template <class R, class Fn>
R Guarded(void *User, R Fallback, Fn &&Body) noexcept {
  Machine::State &S = StateOf(User);
  try {
    return Body(S);
  } catch (const std::exception &E) {
    S.Core.Abort(E.what());
  } catch (...) {
    S.Core.Abort("an exception of unknown type");
  }
  return Fallback;
}

void HookCode(uc_engine *, uint64_t Address, uint32_t Size, void *User) {
  Guarded(User, 0, [&](Machine::State &S) {
    S.OnCode(static_cast<uint32_t>(Address), Size);
    return 0;
  });
}

uint32_t HookIn(uc_engine *, uint32_t Port, int Size, void *User) {
  return Guarded(User, 0xFFFFFFFFu, [&](Machine::State &S) { return S.Devices.In(Port, Size); });
}

void HookOut(uc_engine *, uint32_t Port, int Size, uint32_t Value, void *User) {
  Guarded(User, 0, [&](Machine::State &S) {
    S.Devices.Out(Port, Size, Value);
    return 0;
  });
}

int HookCpuid(uc_engine *, void *User) {
  return Guarded(User, 1, [&](Machine::State &S) {
    S.Devices.Cpuid();
    return 1;  // the hook has done the instruction's work
  });
}

void HookImageWrite(uc_engine *, uc_mem_type, uint64_t Address, int Size, int64_t, void *User) {
  Guarded(User, 0, [&](Machine::State &S) {
    uint32_t A = static_cast<uint32_t>(Address);
    if (!S.Map.WritableSection(A) || !S.Map.WritableSection(A + Size - 1)) {
      S.Core.Raise(fmt::format("{}-byte store to 0x{:08X} in {}, which is read-only", Size, A,
                               S.Map.Describe(A)));
    }
    return 0;
  });
}

void HookPadWrite(uc_engine *, uc_mem_type, uint64_t Address, int Size, int64_t Value, void *User) {
  Guarded(User, 0, [&](Machine::State &S) {
    S.Devices.PadWrite(static_cast<uint32_t>(Address), Size, static_cast<uint32_t>(Value));
    return 0;
  });
}

void HookPadRead(uc_engine *, uc_mem_type, uint64_t Address, int Size, int64_t, void *User) {
  Guarded(User, 0, [&](Machine::State &S) {
    S.Devices.PadRead(static_cast<uint32_t>(Address), Size);
    return 0;
  });
}

void HookRamAccess(uc_engine *, uc_mem_type Type, uint64_t Address, int Size, int64_t Value,
                   void *User) {
  Guarded(User, 0, [&](Machine::State &S) {
    S.Devices.LoggedRamAccess(Type == UC_MEM_WRITE, static_cast<uint32_t>(Address), Size,
                              static_cast<uint32_t>(Value));
    return 0;
  });
}

bool HookInvalidMemory(uc_engine *, uc_mem_type Type, uint64_t Address, int Size, int64_t,
                       void *User) {
  return Guarded(User, false, [&](Machine::State &S) {
    uint32_t A = static_cast<uint32_t>(Address);
    std::string What;
    switch (Type) {
      case UC_MEM_READ_UNMAPPED:
        What = fmt::format("{}-byte read of unmapped address 0x{:08X}", Size, A);
        break;
      case UC_MEM_WRITE_UNMAPPED:
        What = fmt::format("{}-byte store to unmapped address 0x{:08X}", Size, A);
        break;
      case UC_MEM_FETCH_UNMAPPED:
        What = fmt::format("execution at unmapped address 0x{:08X}", A);
        break;
      case UC_MEM_WRITE_PROT:
        What = fmt::format("{}-byte store to 0x{:08X} in {}, which is read-only", Size, A,
                           S.Map.Describe(A));
        break;
      case UC_MEM_FETCH_PROT:
        What = fmt::format("execution at 0x{:08X} in {}, which is not code", A, S.Map.Describe(A));
        break;
      default: What = fmt::format("access to 0x{:08X} in {} refused", A, S.Map.Describe(A)); break;
    }
    S.Core.Raise(What);
    return false;
  });
}

void HookInterrupt(uc_engine *, uint32_t Number, void *User) {
  Guarded(User, 0, [&](Machine::State &S) {
    // The gate of the vector takes it: the run ends with the exception
    // named, and the error code the processor pushed when it pushes one.
    // That is 0 for every protection fault flat code can raise here: the
    // instructions that load a selector (whose faults push the selector)
    // are checked, and refused, before they run.
    const std::optional<uint32_t> Code =
        ExceptionPushesErrorCode(Number) ? std::optional<uint32_t>(0) : std::nullopt;
    S.Core.RaiseException(Number, Code, ExceptionText(Number, Code));
    return 0;
  });
}

bool HookInvalidInstruction(uc_engine *, void *User) {
  return Guarded(User, false, [&](Machine::State &S) {
    // The processor raises #UD for an opcode it does not know (UD2 among
    // them); Unicorn reports it here instead of through the interrupt hook.
    S.Core.RaiseException(6, std::nullopt,
                          ExceptionText(6, std::nullopt) + ": invalid instruction");
    return false;
  });
}

}  // namespace

uc_err StartGuarded(uc_engine *Uc, uint64_t Begin, uint64_t Until, bool &Aborted) {
  struct sigaction Handler, Previous;
  std::memset(&Handler, 0, sizeof Handler);
  Handler.sa_handler = OnTranslatorAbort;
  sigemptyset(&Handler.sa_mask);
  sigjmp_buf Jump;
  volatile uc_err Err = UC_ERR_OK;
  Aborted = false;
  if (sigsetjmp(Jump, 1) == 0) {
    TranslatorAbort = &Jump;
    sigaction(SIGABRT, &Handler, &Previous);
    Err = uc_emu_start(Uc, Begin, Until, 0, 0);
  } else {
    Aborted = true;
  }
  TranslatorAbort = nullptr;
  sigaction(SIGABRT, &Previous, nullptr);
  return Err;
}

void InstallHooks(Machine::State &S) {
  uc_engine *Uc = S.Core.Uc;
  uc_hook H;
  void *User = &S;
  const uint64_t Lo = S.Map.ImageLo(), Hi = S.Map.ImageHi();
  CheckEngine(uc_hook_add(Uc, &H, UC_HOOK_CODE, reinterpret_cast<void *>(HookCode), User, 1, 0),
              "code hook");
  CheckEngine(uc_hook_add(Uc, &H, UC_HOOK_INSN, reinterpret_cast<void *>(HookIn), User, 1, 0,
                          UC_X86_INS_IN),
              "IN hook");
  CheckEngine(uc_hook_add(Uc, &H, UC_HOOK_INSN, reinterpret_cast<void *>(HookOut), User, 1, 0,
                          UC_X86_INS_OUT),
              "OUT hook");
  CheckEngine(uc_hook_add(Uc, &H, UC_HOOK_INSN, reinterpret_cast<void *>(HookCpuid), User, 1, 0,
                          UC_X86_INS_CPUID),
              "CPUID hook");
  CheckEngine(uc_hook_add(Uc, &H, UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(HookImageWrite), User,
                          Lo, Hi - 1),
              "image write hook");
  CheckEngine(uc_hook_add(Uc, &H, UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(HookPadWrite), User,
                          uint64_t(PAD_PAGE), uint64_t(PAD_PAGE) + 0xFFF),
              "pad write hook");
  CheckEngine(uc_hook_add(Uc, &H, UC_HOOK_MEM_READ, reinterpret_cast<void *>(HookPadRead), User,
                          uint64_t(PAD_PAGE), uint64_t(PAD_PAGE) + 0xFFF),
              "pad read hook");
  for (const RamRegion &R : S.Map.Ram()) {
    if (!R.Logged) continue;
    CheckEngine(uc_hook_add(Uc, &H, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                            reinterpret_cast<void *>(HookRamAccess), User, uint64_t(R.Base),
                            uint64_t(R.Base) + R.Size - 1),
                "logged RAM hook");
  }
  CheckEngine(uc_hook_add(Uc, &H, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(HookInvalidMemory),
                          User, 1, 0),
              "memory fault hook");
  CheckEngine(
      uc_hook_add(Uc, &H, UC_HOOK_INTR, reinterpret_cast<void *>(HookInterrupt), User, 1, 0),
      "interrupt hook");
  CheckEngine(uc_hook_add(Uc, &H, UC_HOOK_INSN_INVALID,
                          reinterpret_cast<void *>(HookInvalidInstruction), User, 1, 0),
              "invalid instruction hook");
}

}  // namespace pulsetrail::emu
