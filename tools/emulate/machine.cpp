// The machine's facade: it makes the parts (machine_state.h), sets up a call
// (the arguments, a fresh stack, the registers), runs it and collects what
// came of it; and each instruction's routing to the part it concerns.
#include "tools/emulate/machine.h"

#include <algorithm>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/emulate/host_page.h"
#include "tools/emulate/machine_state.h"
#include "tools/emulate/processor_tables.h"

namespace pulsetrail::emu {

namespace {

// Register values a call starts with; the callee-saved ones must come back.
constexpr uint32_t SAVED_EBX = 0xB0B0B0B0, SAVED_ESI = 0x51515151, SAVED_EDI = 0xD1D1D1D1,
                   SAVED_EBP = 0xBEBEBEBE;

}  // namespace

// The terminating NUL is part of the blob, so the guest gets a C string and an empty S still takes
// one byte.
Arg Arg::Text(const std::string &S) {
  std::vector<uint8_t> B(S.begin(), S.end());
  B.push_back(0);
  return Blob(std::move(B));
}

void Machine::State::OnCode(uint32_t Address, uint32_t Size) {
  ++Core.Instructions;
  Devices.Dev.Tsc += Cfg.TicksPerInstruction;
  Core.PrevEip = Core.LastEip;
  Core.LastEip = Address;
  if (Core.Instructions > Cfg.InstructionLimit) {
    Core.Raise(Devices.HungText());
    if (Core.Failure) {
      Core.Failure->Hung = true;
      // The innermost notify callback running, when the hang is inside one.
      Core.Failure->Callback = Services.RunningCallback();
    }
    return;
  }
  if (Devices.Dev.Log.size() >= Cfg.EventLimit) {
    Core.Raise(
        fmt::format("too many hardware accesses: {} records in one call, the most the "
                    "emulator keeps",
                    Devices.Dev.Log.size()));
    return;
  }
  if (Cfg.Progress && Core.Instructions % PROGRESS_INTERVAL == 0) {
    Cfg.Progress(Core.Instructions, Devices.Dev.Tsc);
  }
  if (CodeSeen && !CodeSeen(Address)) {
    Core.Raise("stopped by the debugger");
    return;
  }
  const LoadedImage *Copy = Map.InImage(Address) ? nullptr : Map.CopyAt(Address);
  if (Map.InImage(Address) || Copy) {
    const ImageSection *Sec = Copy ? MemoryMap::SectionOf(*Copy, Address) : nullptr;
    if (Copy ? !Sec || !Sec->Executable : !Map.ExecutableSection(Address)) {
      Core.Raise(fmt::format("execution at 0x{:08X} in {}, which is not code", Address,
                             Map.Describe(Address)));
      return;
    }
    Messages.AtImageInstruction(Address);
    Devices.Special(Address, Size);
    return;
  }
  if (Services.Serve(Address) || Io.Serve(Address)) return;
  if (std::optional<uint32_t> Vector = GateVectorAt(Address)) {
    Core.LastEip = Core.PrevEip;
    Core.RaiseException(*Vector, std::nullopt,
                        fmt::format("the handler of the IDT gate of {} entered",
                                    ExceptionText(*Vector, std::nullopt)));
    return;
  }
  Core.Raise(fmt::format("execution at 0x{:08X} in {}, outside the image's code", Address,
                         Map.Describe(Address)));
}

Machine::Machine(const LoadedImage &Image, const MachineConfig &Config)
    : S(std::make_unique<State>(Image, Config)) {
  uc_engine *Uc;
  CheckEngine(uc_open(UC_ARCH_X86, UC_MODE_32, &Uc), "cannot start Unicorn");
  S->Core.Uc = Uc;
  S->Core.StackBase = CAR_BASE;
  S->Core.StackTop = STACK_TOP;
  S->Core.ServicesPointer = SERVICES_POINTER;
  S->Map.MapInto(Uc);
  S->Services.WritePage();
  WriteProcessorTables(S->Core);
  InstallHooks(*S);
}

Machine::~Machine() {
  // An engine whose translator aborted is left as it is, not closed.
  if (S && S->Core.Uc && !S->Core.Broken) uc_close(S->Core.Uc);
}

std::array<uint8_t, 256> &Machine::ExtendedCmos() { return S->Devices.Dev.ExtendedCmos; }
MachineConfig &Machine::Config() { return S->Cfg; }
const LoadedImage &Machine::Image() const { return S->Map.Image(); }
uint32_t Machine::PeiServices() const { return S->Core.ServicesPointer; }
uint64_t Machine::Tick() const { return S->Devices.Dev.Tsc; }
std::string Machine::InstructionAt(uint32_t Eip) const { return S->Core.InstructionAt(Eip); }
void Machine::WatchMessages(uint32_t Address) { S->Messages.Watch(Address); }
void Machine::SetServiceHandler(ServiceHandler Handler) {
  S->Services.Handler = std::move(Handler);
}
void Machine::SetPciHandler(PciHandler Handler) { S->Io.Pci = std::move(Handler); }
void Machine::SetPortHandler(PortHandler Handler) { S->Devices.Ports = std::move(Handler); }
void Machine::SetMmioObserver(MemoryObserver Observer) {
  S->Devices.MmioSeen = std::move(Observer);
}
void Machine::SetCodeObserver(CodeObserver Observer) { S->CodeSeen = std::move(Observer); }
uint32_t Machine::Register(int UnicornId) { return S->Core.Reg(UnicornId); }
void Machine::SetRegister(int UnicornId, uint32_t Value) { S->Core.SetReg(UnicornId, Value); }
GuestMemory &Machine::Memory() { return S->Map; }
void Machine::AddCode(const LoadedImage &Copy) { S->Map.AddCode(Copy); }

MovedCoreData Machine::MoveToPermanentMemory(uint32_t StackBase, uint32_t StackSize,
                                             uint32_t CorePage) {
  State &St = *S;
  if (St.Core.Broken) throw Error("emulator: the machine stopped for good; nothing can be moved");
  MovedCoreData D;
  D.StackBase = StackBase;
  D.StackSize = StackSize;
  D.ServicesPointerFrom = St.Core.ServicesPointer;
  D.ServicesPointer = CorePage + CORE_PAGE_SERVICES_POINTER;
  D.IdtFrom = IDT_BASE;
  D.Idt = CorePage + CORE_PAGE_IDT;
  D.GdtFrom = GDT_BASE;
  D.Gdt = CorePage + CORE_PAGE_GDT;
  // The table as it stands, the IDT and the GDT, each copied; the services
  // pointer names the table's copy, and the word below the IDT's copy
  // holds the services pointer.
  uint32_t Table = 0;
  if (!St.Map.Read(St.Core.ServicesPointer, &Table, 4)) {
    throw Error("emulator: the services pointer is not readable");
  }
  const std::vector<uint8_t> Services = Read(Table, PEI_SERVICES_TABLE_SIZE),
                             Idt = Read(IDT_BASE, IDT_VECTORS * 8),
                             Gdt = Read(GDT_BASE, GDT_DESCRIPTORS * 8);
  const uint32_t NewTable = CorePage + CORE_PAGE_SERVICES_TABLE;
  CheckEngine(uc_mem_write(St.Core.Uc, NewTable, Services.data(), Services.size()),
              "cannot copy the services table");
  CheckEngine(uc_mem_write(St.Core.Uc, D.ServicesPointer, &NewTable, 4),
              "cannot write the services pointer");
  CheckEngine(uc_mem_write(St.Core.Uc, D.Idt - 4, &D.ServicesPointer, 4),
              "cannot write the services pointer below the IDT");
  CheckEngine(uc_mem_write(St.Core.Uc, D.Idt, Idt.data(), Idt.size()), "cannot copy the IDT");
  CheckEngine(uc_mem_write(St.Core.Uc, D.Gdt, Gdt.data(), Gdt.size()), "cannot copy the GDT");
  uc_x86_mmr Gdtr{0, D.Gdt, GDT_DESCRIPTORS * 8 - 1, 0}, Idtr{0, D.Idt, IDT_VECTORS * 8 - 1, 0};
  CheckEngine(uc_reg_write(St.Core.Uc, UC_X86_REG_GDTR, &Gdtr), "cannot load the GDT register");
  CheckEngine(uc_reg_write(St.Core.Uc, UC_X86_REG_IDTR, &Idtr), "cannot load the IDT register");
  St.Core.StackBase = StackBase;
  St.Core.StackTop = StackBase + StackSize;
  St.Core.ServicesPointer = D.ServicesPointer;
  return D;
}

std::vector<uint8_t> Machine::Read(uint32_t Address, uint32_t Size) {
  if (S->Core.Broken) throw Error("emulator: the machine stopped for good; its memory is gone");
  std::vector<uint8_t> Out(Size);
  if (Size && uc_mem_read(S->Core.Uc, Address, Out.data(), Size) != UC_ERR_OK) {
    throw Error(fmt::format("emulator: 0x{:08X}+{} is not mapped", Address, Size));
  }
  return Out;
}

void Machine::Patch(uint32_t Address, const std::vector<uint8_t> &Bytes) {
  if (S->Core.Broken) throw Error("emulator: the machine stopped for good; it cannot be patched");
  S->Map.Patch(Address, Bytes);
}

CallResult Machine::Call(uint32_t Address, const std::vector<Arg> &Args) {
  State &St = *S;
  if (St.Core.Broken) {
    throw Error("emulator: the machine stopped for good at an earlier call's untranslatable code");
  }
  uc_engine *Uc = St.Core.Uc;
  St.Core.Instructions = 0;
  St.Core.Failure.reset();
  St.Core.InternalError = false;
  St.Devices.Dev.Log.clear();
  St.Devices.ApplyConfig();
  St.Messages.Reset();
  St.Services.Reset();
  St.Core.LastEip = Address;

  CallResult R;
  // Arguments: blobs go to the arena, the slots to the top of a stack that
  // is otherwise filled with the pattern the peak scan looks for.
  const uint32_t StackBase = St.Core.StackBase, StackSize = St.Core.StackTop - StackBase;
  std::vector<uint32_t> Pattern(StackSize / 4, STACK_PATTERN);
  CheckEngine(uc_mem_write(Uc, StackBase, Pattern.data(), StackSize), "cannot fill the stack");
  std::vector<uint8_t> Arena(ARENA_SIZE, 0);
  uint32_t Cursor = 0;
  std::vector<uint32_t> Slots;
  for (const Arg &A : Args) {
    switch (A.What) {
      case Arg::Kind::Word: Slots.push_back(static_cast<uint32_t>(A.Value)); break;
      case Arg::Kind::Quad:
        Slots.push_back(static_cast<uint32_t>(A.Value));
        Slots.push_back(static_cast<uint32_t>(A.Value >> 32));
        break;
      case Arg::Kind::Null: Slots.push_back(0); break;
      case Arg::Kind::Blob: {
        Cursor = (Cursor + 15) & ~15u;
        if (Cursor + A.Bytes.size() + 16 > ARENA_SIZE) {
          throw Error("emulator: the call's arguments do not fit the arena");
        }
        std::copy(A.Bytes.begin(), A.Bytes.end(), Arena.begin() + Cursor);
        Slots.push_back(ARENA_BASE + Cursor);
        R.BlobAddresses.push_back(ARENA_BASE + Cursor);
        Cursor += static_cast<uint32_t>(A.Bytes.size()) + 16;  // a gap between blobs
        break;
      }
    }
  }
  CheckEngine(uc_mem_write(Uc, ARENA_BASE, Arena.data(), ARENA_SIZE), "cannot fill the arena");
  uint32_t Esp = St.Core.StackTop - 4 * static_cast<uint32_t>(Slots.size()) - 4;
  Esp &= ~15u;  // the caller's stack is 16-byte aligned at the call
  if (!Slots.empty()) {
    CheckEngine(uc_mem_write(Uc, Esp + 4, Slots.data(), 4 * Slots.size()), "cannot push arguments");
  }
  uint32_t Ret = RETURN_TRAP;
  CheckEngine(uc_mem_write(Uc, Esp, &Ret, 4), "cannot push the return address");

  uint32_t Zero = 0, Flags = 0x2;
  St.Core.SetReg(UC_X86_REG_ESP, Esp);
  St.Core.SetReg(UC_X86_REG_EBX, SAVED_EBX);
  St.Core.SetReg(UC_X86_REG_ESI, SAVED_ESI);
  St.Core.SetReg(UC_X86_REG_EDI, SAVED_EDI);
  St.Core.SetReg(UC_X86_REG_EBP, SAVED_EBP);
  St.Core.SetReg(UC_X86_REG_EAX, Zero);
  St.Core.SetReg(UC_X86_REG_ECX, Zero);
  St.Core.SetReg(UC_X86_REG_EDX, Zero);
  St.Core.SetReg(UC_X86_REG_EFLAGS, Flags);  // DF clear, as the ABI promises a callee

  R.TickStart = St.Devices.CallTickStart = St.Devices.Dev.Tsc;
  bool Aborted = false;
  uc_err Err = StartGuarded(Uc, Address, RETURN_TRAP, Aborted);
  if (Aborted) {
    // The engine's state is lost: no further call of it, ever.
    St.Core.Broken = true;
    R.Failure = Fault{fmt::format("the emulator could not translate the code at or after 0x{:08X} "
                                  "(an encoding a processor rejects as an invalid opcode)",
                                  St.Core.LastEip),
                      St.Core.LastEip, St.Map.ImageInstruction(St.Core.LastEip)};
    R.Instructions = St.Core.Instructions;
    R.TickEnd = St.Devices.Dev.Tsc;
    R.Events = std::move(St.Devices.Dev.Log);
    St.Devices.Dev.Log.clear();
    return R;
  }
  uint32_t Eip = St.Core.Reg(UC_X86_REG_EIP);
  if (!St.Core.Failure && St.Core.InternalError) {
    St.Core.Failure =
        Fault{"emulator error while serving an instruction (out of memory)", St.Core.LastEip, ""};
  }
  if (!St.Core.Failure && Err != UC_ERR_OK) {
    St.Core.Failure = Fault{fmt::format("emulation stopped: {}", uc_strerror(Err)), St.Core.LastEip,
                            St.Core.InstructionAt(St.Core.LastEip)};
  }
  if (!St.Core.Failure && !St.Services.Stopped && Eip != RETURN_TRAP) {
    St.Core.Failure = Fault{fmt::format("stopped at 0x{:08X} without returning", Eip),
                            St.Core.LastEip, St.Core.InstructionAt(St.Core.LastEip)};
  }
  if (St.Core.Failure) {
    const int Ids[9] = {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX,
                        UC_X86_REG_EDX, UC_X86_REG_ESI, UC_X86_REG_EDI,
                        UC_X86_REG_EBP, UC_X86_REG_ESP, UC_X86_REG_EFLAGS};
    for (int I = 0; I < 9; ++I) St.Core.Failure->Registers[I] = St.Core.Reg(Ids[I]);
  }
  R.Failure = St.Core.Failure;
  R.Stopped = St.Services.Stopped;
  R.Eax = St.Core.Reg(UC_X86_REG_EAX);
  R.Edx = St.Core.Reg(UC_X86_REG_EDX);
  R.TickEnd = St.Devices.Dev.Tsc;
  R.Instructions = St.Core.Instructions;
  R.Events = std::move(St.Devices.Dev.Log);
  St.Devices.Dev.Log.clear();
  if (!R.Failure && !R.Stopped) {
    struct Kept {
      const char *Name;
      int Reg;
      uint32_t Want;
    } const Saved[] = {{"EBX", UC_X86_REG_EBX, SAVED_EBX},
                       {"ESI", UC_X86_REG_ESI, SAVED_ESI},
                       {"EDI", UC_X86_REG_EDI, SAVED_EDI},
                       {"EBP", UC_X86_REG_EBP, SAVED_EBP},
                       {"ESP", UC_X86_REG_ESP, Esp + 4}};
    for (const Kept &K : Saved) {
      const uint32_t Got = St.Core.Reg(K.Reg);
      if (Got == K.Want) continue;
      R.CalleeSavedKept = false;
      R.ConventionBroken +=
          fmt::format("{}{} 0x{:08X}, not 0x{:08X}", R.ConventionBroken.empty() ? "" : ", ", K.Name,
                      Got, K.Want);
    }
    R.LastEip = St.Core.LastEip;
  }

  // Peak use: from the return address down to the lowest word that no
  // longer holds the pattern.
  std::vector<uint32_t> Stack(StackSize / 4);
  CheckEngine(uc_mem_read(Uc, StackBase, Stack.data(), StackSize), "cannot read the stack");
  uint32_t Lowest = Esp;
  for (uint32_t I = 0; StackBase + 4 * I < Esp; ++I) {
    if (Stack[I] != STACK_PATTERN) {
      Lowest = StackBase + 4 * I;
      break;
    }
  }
  R.PeakStack = Esp + 4 - Lowest;
  return R;
}

}  // namespace pulsetrail::emu
