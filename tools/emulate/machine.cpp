// The emulated platform on Unicorn: memory map, device hooks, virtual time.
#include "tools/emulate/machine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <string_view>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/emulate/disasm.h"
#include "tools/emulate/special_instructions.h"

namespace pulsetrail::emu {

namespace {

// Layout of the host page: the services pointer, the table it points at,
// one trap per service, and the address calls return to.
constexpr uint32_t SERVICES_POINTER = HOST_PAGE + 0x000;
constexpr uint32_t SERVICES_TABLE = HOST_PAGE + 0x100;
constexpr uint32_t SERVICE_TRAPS = HOST_PAGE + 0x800;
constexpr uint32_t SERVICE_COUNT = PEI_SERVICE_COUNT;
constexpr uint32_t GET_BOOT_MODE_INDEX = 4;
constexpr uint32_t RETURN_TRAP = HOST_PAGE + 0xF00;
// Where a notify callback the services run returns to.
constexpr uint32_t CALLBACK_RETURN_TRAP = HOST_PAGE + 0xF10;
// The CPU I/O PPI and the PCI configuration PPI the table points at: their
// function pointers, each to a trap of its own.
constexpr uint32_t CPU_IO_PPI = HOST_PAGE + 0x200;
constexpr uint32_t CPU_IO_FUNCTIONS = 20;
constexpr uint32_t PCI_CFG_PPI = HOST_PAGE + 0x280;
constexpr uint32_t PCI_CFG_FUNCTIONS = 3;
constexpr uint32_t CPU_IO_TRAPS = HOST_PAGE + 0x880;
constexpr uint32_t PCI_CFG_TRAPS = CPU_IO_TRAPS + 4 * CPU_IO_FUNCTIONS;
static_assert(PCI_CFG_TRAPS + 4 * PCI_CFG_FUNCTIONS <= HOST_PAGE + 0xA00, "traps before the gates");
constexpr const char *CPU_IO_NAMES[CPU_IO_FUNCTIONS] = {
    "Mem.Read",  "Mem.Write", "Io.Read",   "Io.Write",   "IoRead8",    "IoRead16",  "IoRead32",
    "IoRead64",  "IoWrite8",  "IoWrite16", "IoWrite32",  "IoWrite64",  "MemRead8",  "MemRead16",
    "MemRead32", "MemRead64", "MemWrite8", "MemWrite16", "MemWrite32", "MemWrite64"};
constexpr const char *PCI_CFG_NAMES[PCI_CFG_FUNCTIONS] = {"Read", "Write", "Modify"};
// What one Mem or Io call of the CPU I/O PPI may move.
constexpr uint64_t MAX_CPU_IO_BYTES = 1u << 20;

// What the IDT's gates point at, one trap per vector.
constexpr uint32_t GATE_TRAPS = HOST_PAGE + 0xA00;
constexpr uint32_t GATE_TRAP_STRIDE = 4;
static_assert(GATE_TRAPS + GATE_TRAP_STRIDE * 256 <= RETURN_TRAP, "gate traps before the returns");

// Processor exceptions: mnemonic, name, whether the processor pushes an
// error code.
struct ExceptionInfo {
  const char *Mnemonic, *Name;
  bool ErrorCode;
};
constexpr ExceptionInfo EXCEPTIONS[] = {
    {"#DE", "divide error", false},
    {"#DB", "debug", false},
    {"NMI", "non-maskable interrupt", false},
    {"#BP", "breakpoint", false},
    {"#OF", "overflow", false},
    {"#BR", "bound range exceeded", false},
    {"#UD", "invalid opcode", false},
    {"#NM", "device not available", false},
    {"#DF", "double fault", true},
    {"", "coprocessor segment overrun", false},
    {"#TS", "invalid TSS", true},
    {"#NP", "segment not present", true},
    {"#SS", "stack fault", true},
    {"#GP", "general protection", true},
    {"#PF", "page fault", true},
    {"", "reserved", false},
    {"#MF", "x87 floating-point error", false},
    {"#AC", "alignment check", true},
    {"#MC", "machine check", false},
    {"#XM", "SIMD floating-point exception", false},
    {"#VE", "virtualization exception", false},
    {"#CP", "control protection", true},
};

// "#GP(0), processor exception 13 (general protection)" and the like.
std::string ExceptionText(uint32_t Vector, std::optional<uint32_t> ErrorCode) {
  if (Vector >= std::size(EXCEPTIONS)) {
    return fmt::format("interrupt vector {} (0x{:02X})", Vector, Vector);
  }
  const ExceptionInfo &E = EXCEPTIONS[Vector];
  std::string Mnemonic = *E.Mnemonic ? ExceptionMnemonic(Vector, ErrorCode) : "";
  return fmt::format("{}{}processor exception {} ({})", Mnemonic, Mnemonic.empty() ? "" : ", ",
                     Vector, E.Name);
}

// The descriptors of the flat GDT: null, code, data.
constexpr uint32_t GDT_DESCRIPTORS = 3;

}  // namespace

std::string ExceptionMnemonic(uint32_t Vector, std::optional<uint32_t> ErrorCode) {
  if (Vector >= std::size(EXCEPTIONS) || !*EXCEPTIONS[Vector].Mnemonic) {
    return fmt::format("vector 0x{:02X}", Vector);
  }
  const ExceptionInfo &E = EXCEPTIONS[Vector];
  std::string Mnemonic = E.Mnemonic;
  // Without an error code (a software interrupt pushes none) the
  // mnemonic stands alone.
  if (E.ErrorCode && ErrorCode) {
    Mnemonic += *ErrorCode == 0 ? "(0)" : fmt::format("(0x{:X})", *ErrorCode);
  }
  return Mnemonic;
}

namespace {

// Bounds of what one call may leave in the log: the text of one message
// (the channel's buffer is far smaller), of all of a call's messages, and
// how deep FormatToBuffer may be entered without returning.
constexpr uint32_t MAX_MESSAGE_BYTES = 4096;
constexpr uint64_t MAX_CALL_MESSAGE_BYTES = 1u << 20;
constexpr size_t MAX_PENDING_MESSAGES = 64;

// Register values a call starts with; the callee-saved ones must come back.
constexpr uint32_t SAVED_EBX = 0xB0B0B0B0, SAVED_ESI = 0x51515151, SAVED_EDI = 0xD1D1D1D1,
                   SAVED_EBP = 0xBEBEBEBE;

const char *ServiceName(uint32_t Index) { return ServiceInfo(Index).Name; }

void Check(uc_err Err, const char *What) {
  if (Err != UC_ERR_OK) {
    throw Error(fmt::format("emulator: {}: {}", What, uc_strerror(Err)));
  }
}

}  // namespace

Arg Arg::Text(const std::string &S) {
  std::vector<uint8_t> B(S.begin(), S.end());
  B.push_back(0);
  return Blob(std::move(B));
}

struct Machine::State {
  LoadedImage Image;
  MachineConfig Cfg;
  uc_engine *Uc = nullptr;
  sim::Devices Dev;  // the devices; their log is the call's events
  uint64_t Instructions = 0;
  uint32_t LastEip = 0;
  uint32_t PrevEip = 0;  // the instruction before LastEip
  std::optional<Fault> Failure;
  uint64_t CallTickStart = 0;
  bool InternalError = false;           // a hook failed in a way that left no fault text
  bool Broken = false;                  // Unicorn's translator aborted: the engine is unusable
  uint64_t RegionLo = 0, RegionHi = 0;  // the image's mapping; may end at 4 GiB
  std::vector<uint8_t> ImageMem;        // host copy of that mapping
  std::vector<LoadedImage> Copies;      // images copied into RAM that run there (AddCode)
  uint64_t MessageBytes = 0;            // text kept from this call's messages
  std::vector<uint32_t> MessageFunctions;
  Machine::ServiceHandler Services;
  Machine::PortHandler Ports;
  Machine::MemoryObserver MmioSeen;
  Machine::CodeObserver CodeSeen;
  Machine::PciHandler Pci;
  std::optional<std::string> Stopped;
  // A service whose notify callbacks are running: where it returns to, with
  // what, and the callbacks still to run.
  struct PendingService {
    uint32_t Esp, Ret, Status;
    std::vector<NotifyCall> Left;
    std::optional<NotifyCall> Running;  // the callback under way
  };
  std::vector<PendingService> Serving;
  struct PendingMessage {
    uint32_t ReturnAddress, EspAfter, Buffer, Size;
  };
  std::vector<PendingMessage> Pending;

  // FormatToBuffer entered: remember where it returns to and its buffer.
  void MessageStarts() {
    if (Pending.size() >= MAX_PENDING_MESSAGES) {
      Raise(fmt::format("FormatToBuffer entered {} times without returning", Pending.size()));
      return;
    }
    uint32_t Esp = Reg(UC_X86_REG_ESP), Ret = 0, Buffer = 0, Size = 0;
    ReadWord(Esp, Ret);
    ReadWord(Esp + 4, Buffer);
    ReadWord(Esp + 8, Size);
    Pending.push_back({Ret, Esp + 4, Buffer, Size});
  }

  // Back at the caller: the text is in the buffer, the count in EAX.
  void MessageEnds() {
    PendingMessage P = Pending.back();
    Pending.pop_back();
    Event &E = Record(EventKind::Message);
    E.Address = P.Buffer;
    E.Value = Reg(UC_X86_REG_EAX);
    uint32_t Limit = std::min<uint32_t>(P.Size, MAX_MESSAGE_BYTES);
    if (MessageBytes + Limit > MAX_CALL_MESSAGE_BYTES) {
      Raise(fmt::format("too much message text: more than {} bytes in one call's messages",
                        MAX_CALL_MESSAGE_BYTES));
      return;
    }
    MessageBytes += Limit;
    for (uint32_t I = 0; I < Limit; ++I) {
      uint8_t C;
      if (uc_mem_read(Uc, P.Buffer + I, &C, 1) != UC_ERR_OK || C == 0) break;
      E.Text.push_back(static_cast<char>(C));
    }
  }

  // The place the next log record is stamped with.
  void Stamp() {
    Dev.Instruction = Instructions;
    Dev.Eip = LastEip;
  }

  Event &Record(EventKind Kind) {
    Stamp();
    return Dev.Record(Kind);
  }

  // The GDT (null, flat data at 0x08, flat code at 0x10, both with their
  // accessed bit set so that loading them writes nothing), the IDT with one
  // 32-bit interrupt gate per vector, each to its own trap, and the
  // services pointer below the IDT's base; then the processor's registers
  // pointed at them and the segment registers loaded with the selectors.
  void WriteProcessorTables() {
    std::vector<uint8_t> Page(0x1000, 0);
    const uint8_t Data[8] = {0xFF, 0xFF, 0, 0, 0, 0x93, 0xCF, 0};
    const uint8_t Code[8] = {0xFF, 0xFF, 0, 0, 0, 0x9B, 0xCF, 0};
    std::memcpy(&Page[FLAT_DATA_SELECTOR], Data, 8);
    std::memcpy(&Page[FLAT_CODE_SELECTOR], Code, 8);
    const uint32_t Services = SERVICES_POINTER;
    std::memcpy(&Page[IDT_BASE - 4 - TABLES_PAGE], &Services, 4);
    for (uint32_t V = 0; V < IDT_VECTORS; ++V) {
      const uint32_t Target = GATE_TRAPS + GATE_TRAP_STRIDE * V;
      uint8_t *G = &Page[IDT_BASE - TABLES_PAGE + 8 * V];
      const uint8_t Gate[8] = {
          uint8_t(Target),       uint8_t(Target >> 8), uint8_t(FLAT_CODE_SELECTOR), 0, 0, 0x8E,
          uint8_t(Target >> 16), uint8_t(Target >> 24)};
      std::memcpy(G, Gate, 8);
    }
    Check(uc_mem_write(Uc, TABLES_PAGE, Page.data(), Page.size()),
          "cannot write the processor tables");
    uc_x86_mmr Gdtr{0, GDT_BASE, GDT_DESCRIPTORS * 8 - 1, 0},
        Idtr{0, IDT_BASE, IDT_VECTORS * 8 - 1, 0};
    Check(uc_reg_write(Uc, UC_X86_REG_GDTR, &Gdtr), "cannot load the GDT register");
    Check(uc_reg_write(Uc, UC_X86_REG_IDTR, &Idtr), "cannot load the IDT register");
    LoadFlatSelectors();
  }

  void LoadFlatSelectors() {
    uint32_t CodeSelector = FLAT_CODE_SELECTOR, DataSelector = FLAT_DATA_SELECTOR;
    Check(uc_reg_write(Uc, UC_X86_REG_CS, &CodeSelector), "cannot load CS");
    for (int R : {UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_SS, UC_X86_REG_FS, UC_X86_REG_GS}) {
      Check(uc_reg_write(Uc, R, &DataSelector), "cannot load a data segment register");
    }
  }

  // The configuration's devices, as a call starts (the configuration may
  // have changed since the last one).
  void ApplyConfig() {
    Dev.Leaf = sim::Leaf15{Cfg.Cpuid15Eax, Cfg.Cpuid15Ebx, Cfg.Cpuid15Ecx};
    Dev.SetRtc(Cfg.Rtc);
  }

  std::string InstructionAt(uint32_t Eip) {
    std::vector<uint8_t> Code(15);
    for (size_t N = Code.size(); N > 0; --N) {
      if (uc_mem_read(Uc, Eip, Code.data(), N) == UC_ERR_OK) {
        Code.resize(N);
        return DisassembleOne(Code, Eip);
      }
    }
    return "(not readable)";
  }

  // The instruction at Eip from the host copy of the image (no call into
  // the engine), or "" outside the image.
  std::string ImageInstruction(uint32_t Eip) const {
    if (Eip < RegionLo || Eip >= RegionHi) return "";
    const size_t Off = Eip - RegionLo;
    std::vector<uint8_t> Code(ImageMem.begin() + Off,
                              ImageMem.begin() + std::min(Off + 15, ImageMem.size()));
    return DisassembleOne(Code, Eip);
  }

  std::string Where(uint32_t Address) const {
    if (Address >= RegionLo && Address < RegionHi) {
      uint32_t Rva = Address - Image.ImageBase;
      for (const auto &Sec : Image.Sections) {
        if (Rva >= Sec.Rva && Rva < Sec.Rva + Sec.Size) return "section " + Sec.Name;
      }
      return "the image's headers";
    }
    if (const LoadedImage *C = CopyAt(Address)) {
      const ImageSection *Sec = SectionOf(*C, Address);
      return fmt::format("{} of {}", Sec ? "section " + Sec->Name : "the headers", C->Path);
    }
    if (Address >= CAR_BASE && Address < STACK_TOP) return "the stack";
    if (Address >= ARENA_BASE && Address < ARENA_BASE + ARENA_SIZE) return "the call arena";
    if (Address >= HOST_PAGE && Address < HOST_PAGE + 0x1000) return "the PEI services page";
    if (Address >= TABLES_PAGE && Address < TABLES_PAGE + 0x1000) {
      return Address >= IDT_BASE - 4 ? "the IDT" : "the GDT";
    }
    if (Address >= PAD_PAGE && Address < PAD_PAGE + 0x1000) return "the pad register page";
    if (const RamRegion *R = RamAt(Address, 1)) return R->Name;
    return "unmapped memory";
  }

  const LoadedImage *CopyAt(uint32_t Address) const {
    for (const LoadedImage &C : Copies) {
      if (Address >= C.LoadAddress && Address - C.LoadAddress < C.Bytes.size()) return &C;
    }
    return nullptr;
  }
  static const ImageSection *SectionOf(const LoadedImage &I, uint32_t Address) {
    const uint32_t Rva = Address - I.ImageBase;
    for (const ImageSection &Sec : I.Sections) {
      if (Rva >= Sec.Rva && Rva - Sec.Rva < Sec.Size) return &Sec;
    }
    return nullptr;
  }

  const RamRegion *RamAt(uint32_t Address, uint32_t Size) const {
    for (const RamRegion &R : Cfg.Ram) {
      if (Address >= R.Base && uint64_t(Address) + Size <= uint64_t(R.Base) + R.Size) return &R;
    }
    return nullptr;
  }

  // Where the code may write: the stack, the arena, RAM, writable sections.
  bool CodeMayWrite(uint32_t Address, uint32_t Size) const {
    if (Size == 0) return true;
    uint64_t End = uint64_t(Address) + Size;
    if (Address >= CAR_BASE && End <= STACK_TOP) return true;
    if (Address >= ARENA_BASE && End <= ARENA_BASE + ARENA_SIZE) return true;
    if (RamAt(Address, Size)) return true;
    return Address >= RegionLo && End <= RegionHi && WritableSection(Address) &&
           WritableSection(uint32_t(End - 1));
  }

  void Raise(const std::string &What) {
    if (!Failure) {
      Failure = Fault{What, LastEip, InstructionAt(LastEip)};
    }
    uc_emu_stop(Uc);
  }

  // A processor exception, taken through the IDT gate of Vector.
  void RaiseException(uint32_t Vector, std::optional<uint32_t> ErrorCode, const std::string &What) {
    const bool First = !Failure;
    Raise(What);
    if (First && Failure) {
      Failure->Vector = Vector;
      Failure->ErrorCode = ErrorCode;
    }
  }

  // What the processor does with a segment-register load before it loads
  // anything: a selector past the GDT, or in an LDT (there is none), faults
  // with #GP and the selector as the error code; a null selector for SS
  // faults with #GP(0). True when it faulted.
  bool SelectorFault(const SpecialInstruction &I) {
    if (I.Segment < 0) return false;
    std::optional<uint32_t> Selector;
    if (I.SelectorRegister >= 0) {
      static constexpr uc_x86_reg GENERAL[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX,
                                                UC_X86_REG_EBX, UC_X86_REG_ESP, UC_X86_REG_EBP,
                                                UC_X86_REG_ESI, UC_X86_REG_EDI};
      Selector = Reg(GENERAL[I.SelectorRegister]) & 0xFFFF;
    } else if (I.SelectorOnStack) {
      uint16_t Top = 0;
      if (uc_mem_read(Uc, Reg(UC_X86_REG_ESP), &Top, 2) == UC_ERR_OK) Selector = Top;
    }
    if (!Selector) return false;
    constexpr int SS = 2;
    const uint32_t Index = *Selector >> 3;
    const bool Ldt = (*Selector & 4) != 0;
    std::optional<uint32_t> Code;
    if (Ldt || (Index != 0 && Index >= GDT_DESCRIPTORS)) {
      Code = *Selector & 0xFFFC;
    } else if (Index == 0 && I.Segment == SS) {
      Code = 0;
    }
    if (!Code) return false;
    RaiseException(
        13, Code,
        fmt::format("{}: {} loading selector 0x{:04X} ({})", ExceptionText(13, Code), I.Name,
                    *Selector,
                    Ldt          ? "an LDT selector, and there is no LDT"
                    : Index == 0 ? "the null selector, which SS cannot hold"
                                 : fmt::format("past the GDT's {} descriptors", GDT_DESCRIPTORS)));
    return true;
  }

  // A hook threw: the run stops, and the exception becomes its fault.
  void Abort(const char *What) noexcept {
    InternalError = true;
    try {
      if (!Failure) {
        Failure = Fault{fmt::format("emulator error while serving the instruction: {}", What),
                        LastEip, InstructionAt(LastEip)};
      }
    } catch (...) {
      // Call() reports it from InternalError.
    }
    uc_emu_stop(Uc);
  }

  bool WritableSection(uint32_t Address) const {
    uint32_t Rva = Address - Image.ImageBase;
    for (const auto &Sec : Image.Sections) {
      if (Rva >= Sec.Rva && Rva < Sec.Rva + Sec.Size) return Sec.Writable;
    }
    return false;
  }

  bool ExecutableSection(uint32_t Address) const {
    if (Address < RegionLo || Address >= RegionHi) return false;
    uint32_t Rva = Address - Image.ImageBase;
    for (const auto &Sec : Image.Sections) {
      if (Rva >= Sec.Rva && Rva < Sec.Rva + Sec.Size) return Sec.Executable;
    }
    return false;
  }

  uint32_t Reg(int R) {
    uint32_t V = 0;
    uc_reg_read(Uc, R, &V);
    return V;
  }
  void SetReg(int R, uint32_t V) { uc_reg_write(Uc, R, &V); }

  bool ReadWord(uint32_t Address, uint32_t &V) {
    return uc_mem_read(Uc, Address, &V, 4) == UC_ERR_OK;
  }

  // GetBootMode(PeiServices, &BootMode), served at its trap: store the mode,
  // set EAX, and return to the caller as a cdecl callee does.
  void ServeGetBootMode() {
    uint32_t Esp = Reg(UC_X86_REG_ESP), Ret, Services, Out;
    if (!ReadWord(Esp, Ret) || !ReadWord(Esp + 4, Services) || !ReadWord(Esp + 8, Out)) {
      Raise(fmt::format("GetBootMode called with an unreadable stack at 0x{:08X}", Esp));
      return;
    }
    if (Services != SERVICES_POINTER) {
      Raise(
          fmt::format("GetBootMode called with PeiServices 0x{:08X}, not the 0x{:08X} the "
                      "entry received",
                      Services, SERVICES_POINTER));
      return;
    }
    if (Out == 0) {
      // A NULL BootMode is refused with EFI_INVALID_PARAMETER, as the PEI
      // core refuses it.
      Record(EventKind::GetBootMode).Extra = STATUS_INVALID_PARAMETER;
      ReturnFromService(Esp, Ret, STATUS_INVALID_PARAMETER);
      return;
    }
    bool OutOnStack = Out >= CAR_BASE && Out + 4 <= STACK_TOP;
    bool OutInArena = Out >= ARENA_BASE && Out + 4 <= ARENA_BASE + ARENA_SIZE;
    if (!OutOnStack && !OutInArena) {
      Raise(
          fmt::format("GetBootMode's BootMode pointer 0x{:08X} is not writable memory "
                      "({})",
                      Out, Where(Out)));
      return;
    }
    // The mode is stored even when the status is an error, so that a caller
    // which ignores the status would be seen acting on it.
    uc_mem_write(Uc, Out, &Cfg.BootMode, 4);
    Event &E = Record(EventKind::GetBootMode);
    E.Value = Cfg.BootMode;
    E.Extra = Cfg.BootModeStatus;
    E.Size = 4;
    SetReg(UC_X86_REG_EAX, Cfg.BootModeStatus);
    SetReg(UC_X86_REG_ESP, Esp + 4);
    SetReg(UC_X86_REG_EIP, Ret);
  }

  // The instructions the platform serves or refuses itself (see
  // special_instructions.h), for an instruction that lies in the image.
  void Special(uint32_t Address, uint32_t Size) {
    // Unicorn reports an undecodable instruction with a bogus size; only
    // instructions that lie wholly in the image are looked at.
    if (Size == 0 || Size > 15) return;
    const bool InImage = Address >= RegionLo && uint64_t(Address) + Size <= RegionHi;
    if (!InImage && !CopyAt(Address)) return;
    uint8_t Bytes[15];
    const uint8_t *P = InImage ? &ImageMem[Address - RegionLo] : nullptr;
    if (!InImage || WritableSection(Address)) {
      // Code the image may have written: the bytes as they are now.
      if (uc_mem_read(Uc, Address, Bytes, Size) != UC_ERR_OK) return;
      P = Bytes;
    }
    const SpecialInstruction I = ClassifyInstruction(P, Size);
    switch (I.Kind) {
      case SpecialKind::None: return;
      case SpecialKind::Pause: Dev.Pause(Cfg.PauseTicks); return;
      case SpecialKind::Rdtsc:
      case SpecialKind::Rdtscp: {
        // Unicorn would read the host's counter, so the hook answers from
        // the virtual one and steps over the instruction. A wait reads the
        // counter hundreds of thousands of times in a row; such a run is
        // kept as one event.
        Stamp();
        const uint64_t Tick = Dev.ReadCounter();
        SetReg(UC_X86_REG_EAX, static_cast<uint32_t>(Tick));
        SetReg(UC_X86_REG_EDX, static_cast<uint32_t>(Tick >> 32));
        if (I.Kind == SpecialKind::Rdtscp) SetReg(UC_X86_REG_ECX, 0);  // TSC_AUX
        SetReg(UC_X86_REG_EIP, Address + Size);
        return;
      }
      case SpecialKind::Interrupt:
        // A software interrupt pushes no error code.
        RaiseException(
            I.Vector, std::nullopt,
            fmt::format("{}: software interrupt through the IDT gate of {}",
                        std::string_view(I.Name) == "INT n" ? fmt::format("INT 0x{:02X}", I.Vector)
                                                            : std::string(I.Name),
                        ExceptionText(I.Vector, std::nullopt)));
        return;
      case SpecialKind::Forbidden:
        if (SelectorFault(I)) return;
        Raise(
            fmt::format("{}: a privileged or system instruction, which a PEI module on this "
                        "platform must not execute",
                        I.Name));
        return;
    }
  }

  // Why a call ran out of instructions, for its fault line.
  std::string HungText() const {
    std::string Text = fmt::format("hung: no return after {} instructions", Cfg.InstructionLimit);
    if (!Dev.Log.empty() && Dev.Log.back().Kind == EventKind::Rdtsc) {
      const Event &Run = Dev.Log.back();
      Text += fmt::format(
          ", still reading the counter ({} reads, the last at tick {}, {} "
          "ticks into the call)",
          Run.Count, Run.LastValue64, Dev.Tsc - CallTickStart);
    }
    return Text;
  }

  // Returns from a service to its caller as a cdecl callee does.
  void ReturnFromService(uint32_t Esp, uint32_t Ret, uint32_t Status) {
    SetReg(UC_X86_REG_EAX, Status);
    SetReg(UC_X86_REG_ESP, Esp + 4);
    SetReg(UC_X86_REG_EIP, Ret);
  }

  // The next notify callback of the service on top, or its return.
  void ContinueService() {
    PendingService &P = Serving.back();
    if (P.Left.empty()) {
      PendingService Done = P;
      Serving.pop_back();
      ReturnFromService(Done.Esp, Done.Ret, Done.Status);
      return;
    }
    NotifyCall C = P.Left.front();
    P.Left.erase(P.Left.begin());
    P.Running = C;
    // Callback(PeiServices, NotifyDescriptor, Ppi) on the caller's stack,
    // below the service's own frame.
    uint32_t Frame[4] = {CALLBACK_RETURN_TRAP, SERVICES_POINTER, C.Descriptor, C.Ppi};
    uint32_t Esp = (P.Esp - sizeof Frame - 64) & ~15u;
    if (Esp < CAR_BASE || uc_mem_write(Uc, Esp, Frame, sizeof Frame) != UC_ERR_OK) {
      Raise(fmt::format("no stack left for the notify callback of PPI {}", C.Name));
      return;
    }
    SetReg(UC_X86_REG_ESP, Esp);
    SetReg(UC_X86_REG_EIP, C.Function);
  }

  // A service of the table, served by the handler of a dispatching run.
  void ServeService(uint32_t Index) {
    uint32_t Esp = Reg(UC_X86_REG_ESP), Ret;
    if (!ReadWord(Esp, Ret)) {
      Raise(fmt::format("{} called with an unreadable stack at 0x{:08X}", ServiceName(Index), Esp));
      return;
    }
    Stamp();
    ServiceOutcome O = Services(Index, [&](uint32_t N) -> std::optional<uint32_t> {
      uint32_t V;
      if (!ReadWord(Esp + 4 + 4 * N, V)) return std::nullopt;
      return V;
    });
    if (O.Fault) {
      Raise(*O.Fault);
      return;
    }
    if (O.Stop) {
      if (!Stopped) Stopped = fmt::format("{} called: the platform resets", ServiceName(Index));
      uc_emu_stop(Uc);
      return;
    }
    Serving.push_back({Esp, Ret, O.Status, std::move(O.Callbacks), std::nullopt});
    ContinueService();
  }

  // One access of the CPU I/O PPI to memory: the pad register and logged
  // ranges as the instructions reach them, other memory as the services
  // reach it. False when it faulted.
  bool CpuIoMemory(bool Write, uint32_t Address, int Size, uint64_t &Value) {
    if (Address >= PAD_PAGE && Address < PAD_PAGE + 0x1000) {
      if (!Write || Size != 4) {
        Raise(
            fmt::format("CpuIo {}-byte {} of 0x{:08X} in the pad register page; the PD reset "
                        "pad takes 4-byte stores at 0x{:08X}",
                        Size, Write ? "store" : "read", Address, PAD_CFG_ADDRESS));
        return false;
      }
      OnPadWrite(Address, Size, uint32_t(Value));
      return !Failure;
    }
    if (Write) {
      if (!CodeMayWrite(Address, Size) || uc_mem_write(Uc, Address, &Value, Size) != UC_ERR_OK) {
        Raise(fmt::format("CpuIo {}-byte store to 0x{:08X} in {}, which is not writable", Size,
                          Address, Where(Address)));
        return false;
      }
    } else {
      Value = 0;
      if (uc_mem_read(Uc, Address, &Value, Size) != UC_ERR_OK) {
        Raise(fmt::format("CpuIo {}-byte read of 0x{:08X} in {}", Size, Address, Where(Address)));
        return false;
      }
    }
    // The log's records hold 32 bits: an 8-byte access shows as its halves.
    if (const RamRegion *R = RamAt(Address, 1); R && R->Logged && MmioSeen) {
      MmioSeen(Write, Address, std::min(Size, 4), uint32_t(Value));
      if (Size == 8) MmioSeen(Write, Address + 4, 4, uint32_t(Value >> 32));
    }
    return true;
  }

  // One access of the CPU I/O PPI to a port, through the same handlers as
  // IN and OUT; a 64-bit one is two 32-bit ones. False when it faulted.
  bool CpuIoPort(bool Write, uint64_t Port, int Size, uint64_t &Value) {
    if (Port + Size > 0x10000) {
      Raise(
          fmt::format("CpuIo {}-byte access to port 0x{:X}, past the 64 KiB of ports", Size, Port));
      return false;
    }
    if (Size == 8) {
      uint64_t Low = Value & 0xFFFFFFFF, High = Value >> 32;
      if (!CpuIoPort(Write, Port, 4, Low) || !CpuIoPort(Write, Port + 4, 4, High)) return false;
      Value = Low | High << 32;
      return true;
    }
    Stamp();
    if (Write) {
      OnOut(uint32_t(Port), Size, uint32_t(Value));
    } else {
      Value = OnIn(uint32_t(Port), Size);
    }
    return !Failure;
  }

  // A function of the CPU I/O PPI, at its trap: the arguments from the
  // caller's stack, the accesses, and the return as a cdecl callee.
  void ServeCpuIo(uint32_t Function) {
    const uint32_t Esp = Reg(UC_X86_REG_ESP);
    uint32_t A[8] = {};  // return address, then the argument slots
    if (uc_mem_read(Uc, Esp, A, sizeof A) != UC_ERR_OK) {
      Raise(fmt::format("CpuIo {} called with an unreadable stack at 0x{:08X}",
                        CPU_IO_NAMES[Function], Esp));
      return;
    }
    if (A[1] != SERVICES_POINTER) {
      Raise(fmt::format("CpuIo {} called with PeiServices 0x{:08X}, not 0x{:08X}",
                        CPU_IO_NAMES[Function], A[1], SERVICES_POINTER));
      return;
    }
    if (Function < 4) {
      // Mem/Io Read/Write(PeiServices, This, Width, Address, Count, Buffer):
      // widths 0-3 move 1-8 bytes per element; 4-7 (FIFO) keep the device
      // address, 8-11 (fill) keep the buffer address.
      const bool Io = Function >= 2, Write = Function % 2 == 1;
      const uint32_t Width = A[3], Count = A[6], Buffer = A[7];
      uint64_t Address = A[4] | uint64_t(A[5]) << 32;
      const int Size = 1 << (Width & 3);
      if (Width > 11 || Buffer == 0 || uint64_t(Count) * Size > MAX_CPU_IO_BYTES) {
        ReturnFromService(Esp, A[0], STATUS_INVALID_PARAMETER);
        return;
      }
      const bool Fifo = Width >= 4 && Width <= 7, Fill = Width >= 8;
      for (uint32_t I = 0; I < Count; ++I) {
        const uint32_t At = Buffer + (Fill ? 0 : I * Size);
        uint64_t V = 0;
        if (Write && uc_mem_read(Uc, At, &V, Size) != UC_ERR_OK) {
          Raise(
              fmt::format("CpuIo {}: buffer 0x{:08X} is not readable", CPU_IO_NAMES[Function], At));
          return;
        }
        const uint64_t Device = Address + (Fifo ? 0 : uint64_t(I) * Size);
        if (!(Io ? CpuIoPort(Write, Device, Size, V)
                 : CpuIoMemory(Write, uint32_t(Device), Size, V))) {
          return;
        }
        if (!Write && (!CodeMayWrite(At, Size) || uc_mem_write(Uc, At, &V, Size) != UC_ERR_OK)) {
          Raise(fmt::format("CpuIo {}: buffer 0x{:08X} is not writable memory ({})",
                            CPU_IO_NAMES[Function], At, Where(At)));
          return;
        }
      }
      ReturnFromService(Esp, A[0], STATUS_SUCCESS);
      return;
    }
    // IoRead8..64, IoWrite8..64, MemRead8..64, MemWrite8..64: (PeiServices,
    // This, UINT64 Address[, Data]); a read returns the value (64 bits in
    // EDX:EAX).
    const uint32_t Group = (Function - 4) / 4;  // IoRead, IoWrite, MemRead, MemWrite
    const int Size = 1 << ((Function - 4) % 4);
    const bool Write = Group % 2 == 1, Io = Group < 2;
    const uint64_t Address = A[3] | uint64_t(A[4]) << 32;
    uint64_t V = Size == 8 ? (A[5] | uint64_t(A[6]) << 32) : A[5];
    if (Size < 8 && Write) V &= (uint64_t(1) << (8 * Size)) - 1;
    if (!Io && Address > 0xFFFFFFFFull - Size) {
      Raise(fmt::format("CpuIo {} of 0x{:X}, past 4 GiB", CPU_IO_NAMES[Function], Address));
      return;
    }
    if (!(Io ? CpuIoPort(Write, Address, Size, V) : CpuIoMemory(Write, uint32_t(Address), Size, V)))
      return;
    if (!Write) SetReg(UC_X86_REG_EDX, uint32_t(V >> 32));
    ReturnFromService(Esp, A[0], Write ? 0 : uint32_t(V));
  }

  // A function of the PCI configuration PPI: Read/Write(PeiServices, This,
  // Width, Address, Buffer) and Modify(..., SetBits, ClearBits). The
  // address holds register, function, device and bus in its bytes 0-3 and
  // an extended register, which takes the place of the first, in its high
  // half.
  void ServePciCfg(uint32_t Function) {
    const uint32_t Esp = Reg(UC_X86_REG_ESP);
    uint32_t A[9] = {};
    if (uc_mem_read(Uc, Esp, A, sizeof A) != UC_ERR_OK) {
      Raise(fmt::format("PciCfg {} called with an unreadable stack at 0x{:08X}",
                        PCI_CFG_NAMES[Function], Esp));
      return;
    }
    if (A[1] != SERVICES_POINTER) {
      Raise(fmt::format("PciCfg {} called with PeiServices 0x{:08X}, not 0x{:08X}",
                        PCI_CFG_NAMES[Function], A[1], SERVICES_POINTER));
      return;
    }
    const uint32_t Width = A[3], Buffer = A[6], ClearBits = A[7];
    const uint32_t Fn = (A[4] >> 8) & 0xFF, Device = (A[4] >> 16) & 0xFF, Bus = A[4] >> 24;
    const uint32_t Bdf = Bus << 8 | Device << 3 | Fn, Register = A[5] != 0 ? A[5] : (A[4] & 0xFF);
    const int Size = 1 << (Width & 3);
    if (Width > 3 || Buffer == 0 || (Function == 2 && ClearBits == 0) || Register % Size != 0 ||
        Register + Size > 4096 || Fn > 7 || Device > 31) {
      ReturnFromService(Esp, A[0], STATUS_INVALID_PARAMETER);
      return;
    }
    auto Cycle = [&](bool Write, uint32_t Reg, int N, uint32_t V) -> uint32_t {
      if (Pci) return Pci(Write, Bdf, Reg, N, V);
      return Write ? 0 : 0xFFFFFFFFu >> (32 - 8 * N);
    };
    // A 64-bit access is two 32-bit cycles.
    const int Cycles = Size == 8 ? 2 : 1, Each = Size == 8 ? 4 : Size;
    for (int C = 0; C < Cycles; ++C) {
      const uint32_t Reg = Register + 4 * C;
      uint32_t V = 0, Set = 0, Clear = 0;
      if (Function != 0) {
        if (uc_mem_read(Uc, Buffer + 4 * C, &Set, Each) != UC_ERR_OK ||
            (Function == 2 && uc_mem_read(Uc, ClearBits + 4 * C, &Clear, Each) != UC_ERR_OK)) {
          Raise(fmt::format("PciCfg {}: its buffer is not readable", PCI_CFG_NAMES[Function]));
          return;
        }
      }
      if (Function == 1) {
        Cycle(true, Reg, Each, Set);
        continue;
      }
      V = Cycle(false, Reg, Each, 0);
      if (Function == 2) {
        Cycle(true, Reg, Each, (V & ~Clear) | Set);
        continue;
      }
      if (!CodeMayWrite(Buffer + 4 * C, Each) ||
          uc_mem_write(Uc, Buffer + 4 * C, &V, Each) != UC_ERR_OK) {
        Raise(fmt::format("PciCfg Read: buffer 0x{:08X} is not writable memory ({})", Buffer,
                          Where(Buffer)));
        return;
      }
    }
    ReturnFromService(Esp, A[0], STATUS_SUCCESS);
  }

  void OnCode(uint32_t Address, uint32_t Size) {
    ++Instructions;
    Dev.Tsc += Cfg.TicksPerInstruction;
    PrevEip = LastEip;
    LastEip = Address;
    if (Instructions > Cfg.InstructionLimit) {
      Raise(HungText());
      if (Failure) {
        Failure->Hung = true;
        // The innermost notify callback running, when the hang is inside one.
        for (auto It = Serving.rbegin(); It != Serving.rend(); ++It) {
          if (It->Running) {
            Failure->Callback = It->Running;
            break;
          }
        }
      }
      return;
    }
    if (Dev.Log.size() >= Cfg.EventLimit) {
      Raise(
          fmt::format("too many hardware accesses: {} records in one call, the most the "
                      "emulator keeps",
                      Dev.Log.size()));
      return;
    }
    if (Cfg.Progress && Instructions % PROGRESS_INTERVAL == 0) Cfg.Progress(Instructions, Dev.Tsc);
    if (CodeSeen && !CodeSeen(Address)) {
      Raise("stopped by the debugger");
      return;
    }
    const LoadedImage *Copy = Address >= RegionLo && Address < RegionHi ? nullptr : CopyAt(Address);
    if ((Address >= RegionLo && Address < RegionHi) || Copy) {
      const ImageSection *Sec = Copy ? SectionOf(*Copy, Address) : nullptr;
      if (Copy ? !Sec || !Sec->Executable : !ExecutableSection(Address)) {
        Raise(
            fmt::format("execution at 0x{:08X} in {}, which is not code", Address, Where(Address)));
        return;
      }
      if (std::find(MessageFunctions.begin(), MessageFunctions.end(), Address) !=
          MessageFunctions.end()) {
        MessageStarts();
      } else if (!Pending.empty() && Address == Pending.back().ReturnAddress &&
                 Reg(UC_X86_REG_ESP) == Pending.back().EspAfter) {
        MessageEnds();
      }
      Special(Address, Size);
      return;
    }
    if (Address >= SERVICE_TRAPS && Address < SERVICE_TRAPS + 4 * SERVICE_COUNT) {
      uint32_t Index = (Address - SERVICE_TRAPS) / 4;
      LastEip = PrevEip;  // a service's faults belong to the call that reached it
      if (Services) {
        ServeService(Index);
      } else if (Index == GET_BOOT_MODE_INDEX) {
        ServeGetBootMode();
      } else {
        Raise(
            fmt::format("PEI service {} (table entry {}) called; the platform provides only "
                        "GetBootMode",
                        ServiceName(Index), Index));
      }
      return;
    }
    if (Address >= CPU_IO_TRAPS && Address < PCI_CFG_TRAPS + 4 * PCI_CFG_FUNCTIONS) {
      LastEip = PrevEip;  // the access belongs to the call that made it
      if (Address < PCI_CFG_TRAPS) {
        ServeCpuIo((Address - CPU_IO_TRAPS) / 4);
      } else {
        ServePciCfg((Address - PCI_CFG_TRAPS) / 4);
      }
      return;
    }
    if (Address >= GATE_TRAPS && Address < GATE_TRAPS + GATE_TRAP_STRIDE * IDT_VECTORS) {
      const uint32_t Vector = (Address - GATE_TRAPS) / GATE_TRAP_STRIDE;
      LastEip = PrevEip;
      RaiseException(Vector, std::nullopt,
                     fmt::format("the handler of the IDT gate of {} entered",
                                 ExceptionText(Vector, std::nullopt)));
      return;
    }
    if (Address == CALLBACK_RETURN_TRAP && !Serving.empty()) {
      ContinueService();
      return;
    }
    Raise(fmt::format("execution at 0x{:08X} in {}, outside the image's code", Address,
                      Where(Address)));
  }

  uint32_t OnIn(uint32_t Port, int Size) {
    if (Ports && Port <= 0xFFFF) {
      if (auto V = Ports(false, static_cast<uint16_t>(Port), Size, 0)) return *V;
    }
    if (Size != 1) {
      Raise(fmt::format("{}-byte IN from port 0x{:X}; the platform's ports are one byte wide", Size,
                        Port));
      return 0xFFFFFFFF;
    }
    Stamp();
    std::optional<uint8_t> V = Dev.PortIn(static_cast<uint16_t>(Port));
    if (Port > 0xFFFF || !V) {
      Raise(fmt::format("IN from port 0x{:X}, which this platform does not have", Port));
      return 0xFF;
    }
    return *V;
  }

  void OnOut(uint32_t Port, int Size, uint32_t Value) {
    if (Ports && Port <= 0xFFFF && Ports(true, static_cast<uint16_t>(Port), Size, Value)) return;
    if (Size != 1) {
      Raise(fmt::format("{}-byte OUT to port 0x{:X}; the platform's ports are one byte wide", Size,
                        Port));
      return;
    }
    uint8_t V = static_cast<uint8_t>(Value);
    Stamp();
    if (Port > 0xFFFF || !Dev.PortOut(static_cast<uint16_t>(Port), V)) {
      Raise(fmt::format("OUT of 0x{:02X} to port 0x{:X}, which this platform does not have", V,
                        Port));
    }
  }

  void OnCpuid() {
    Stamp();
    const sim::CpuidResult R = Dev.Cpuid(Reg(UC_X86_REG_EAX));
    SetReg(UC_X86_REG_EAX, R.Eax);
    SetReg(UC_X86_REG_EBX, R.Ebx);
    SetReg(UC_X86_REG_ECX, R.Ecx);
    SetReg(UC_X86_REG_EDX, R.Edx);
  }

  void OnPadWrite(uint32_t Address, int Size, uint32_t Value) {
    Stamp();
    if (!Dev.PadWrite(Address, Value, static_cast<uint8_t>(Size))) {
      Raise(
          fmt::format("{}-byte store of 0x{:X} to 0x{:08X} in the pad register page; the PD "
                      "reset pad takes 4-byte stores at 0x{:08X}",
                      Size, Value, Address, PAD_CFG_ADDRESS));
    }
  }
};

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

// No C++ exception may cross Unicorn's C frames: one thrown while serving an
// instruction (an allocation failing, say) stops the run and is reported as
// its fault. Fallback is what the hook returns to Unicorn then.
template <class R, class Fn>
R Guarded(void *User, R Fallback, Fn &&Body) noexcept {
  Machine::State &S = StateOf(User);
  try {
    return Body(S);
  } catch (const std::exception &E) {
    S.Abort(E.what());
  } catch (...) {
    S.Abort("an exception of unknown type");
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
  return Guarded(User, 0xFFFFFFFFu, [&](Machine::State &S) { return S.OnIn(Port, Size); });
}

void HookOut(uc_engine *, uint32_t Port, int Size, uint32_t Value, void *User) {
  Guarded(User, 0, [&](Machine::State &S) {
    S.OnOut(Port, Size, Value);
    return 0;
  });
}

int HookCpuid(uc_engine *, void *User) {
  return Guarded(User, 1, [&](Machine::State &S) {
    S.OnCpuid();
    return 1;  // the hook has done the instruction's work
  });
}

void HookImageWrite(uc_engine *, uc_mem_type, uint64_t Address, int Size, int64_t, void *User) {
  Guarded(User, 0, [&](Machine::State &S) {
    uint32_t A = static_cast<uint32_t>(Address);
    if (!S.WritableSection(A) || !S.WritableSection(A + Size - 1)) {
      S.Raise(
          fmt::format("{}-byte store to 0x{:08X} in {}, which is read-only", Size, A, S.Where(A)));
    }
    return 0;
  });
}

void HookPadWrite(uc_engine *, uc_mem_type, uint64_t Address, int Size, int64_t Value, void *User) {
  Guarded(User, 0, [&](Machine::State &S) {
    S.OnPadWrite(static_cast<uint32_t>(Address), Size, static_cast<uint32_t>(Value));
    return 0;
  });
}

void HookPadRead(uc_engine *, uc_mem_type, uint64_t Address, int Size, int64_t, void *User) {
  Guarded(User, 0, [&](Machine::State &S) {
    S.Raise(
        fmt::format("{}-byte read of 0x{:08X} in the pad register page; the pad register "
                    "is written, never read",
                    Size, static_cast<uint32_t>(Address)));
    return 0;
  });
}

void HookRamAccess(uc_engine *, uc_mem_type Type, uint64_t Address, int Size, int64_t Value,
                   void *User) {
  Guarded(User, 0, [&](Machine::State &S) {
    uint32_t A = static_cast<uint32_t>(Address);
    const RamRegion *R = S.RamAt(A, 1);
    if (!R || !R->Logged || !S.MmioSeen) return 0;
    bool Write = Type == UC_MEM_WRITE;
    uint32_t V = static_cast<uint32_t>(Value);
    if (!Write) uc_mem_read(S.Uc, Address, &V, std::min(Size, 4));
    S.MmioSeen(Write, A, Size, V);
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
        What =
            fmt::format("{}-byte store to 0x{:08X} in {}, which is read-only", Size, A, S.Where(A));
        break;
      case UC_MEM_FETCH_PROT:
        What = fmt::format("execution at 0x{:08X} in {}, which is not code", A, S.Where(A));
        break;
      default: What = fmt::format("access to 0x{:08X} in {} refused", A, S.Where(A)); break;
    }
    S.Raise(What);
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
        Number < std::size(EXCEPTIONS) && EXCEPTIONS[Number].ErrorCode ? std::optional<uint32_t>(0)
                                                                       : std::nullopt;
    S.RaiseException(Number, Code, ExceptionText(Number, Code));
    return 0;
  });
}

bool HookInvalidInstruction(uc_engine *, void *User) {
  return Guarded(User, false, [&](Machine::State &S) {
    // The processor raises #UD for an opcode it does not know (UD2 among
    // them); Unicorn reports it here instead of through the interrupt hook.
    S.RaiseException(6, std::nullopt, ExceptionText(6, std::nullopt) + ": invalid instruction");
    return false;
  });
}

}  // namespace

void CheckImageSpan(const LoadedImage &Image) {
  const uint64_t Lo = std::min(Image.LoadAddress, Image.ImageBase) & ~0xFFFull;
  auto Refuse = [&](const std::string &What, uint64_t End) {
    throw Error(
        fmt::format("{}: {} ends at 0x{:X}, {} bytes past the image's start at 0x{:08X}; "
                    "the emulator maps at most {} MiB for an image",
                    Image.Path, What, End, End - Lo, Lo, MAX_IMAGE_SPAN >> 20));
  };
  const uint64_t BytesEnd = uint64_t(Image.LoadAddress) + Image.Bytes.size();
  if (BytesEnd - Lo > MAX_IMAGE_SPAN) Refuse("the image file", BytesEnd);
  for (const auto &Sec : Image.Sections) {
    const uint64_t End = uint64_t(Image.ImageBase) + Sec.Rva + Sec.Size;
    if (End - Lo > MAX_IMAGE_SPAN) Refuse("section " + Sec.Name, End);
  }
}

std::string Machine::InstructionAt(uint32_t Eip) const { return S->InstructionAt(Eip); }

Machine::Machine(const LoadedImage &Image, const MachineConfig &Config)
    : S(std::make_unique<State>()) {
  CheckImageSpan(Image);
  S->Image = Image;
  S->Cfg = Config;
  S->Dev.Tsc = Config.TscStart;
  S->Dev.FoldCounterReads = true;
  S->Dev.LogPauses = false;  // a PAUSE only costs time
  S->Dev.FoldRepeats = true;
  S->ApplyConfig();

  uint32_t Lo = std::min(Image.LoadAddress, Image.ImageBase);
  uint64_t Hi = uint64_t(Image.LoadAddress) + Image.Bytes.size();
  for (const auto &Sec : Image.Sections) {
    Hi = std::max<uint64_t>(Hi, uint64_t(Image.ImageBase) + Sec.Rva + Sec.Size);
  }
  Lo &= ~0xFFFu;
  Hi = (Hi + 0xFFF) & ~uint64_t(0xFFF);
  if (Image.Bytes.empty() || Hi > 0x100000000ull) {
    throw Error(fmt::format("{}: the image does not fit below 4 GiB at 0x{:08X}", Image.Path,
                            Image.LoadAddress));
  }
  struct Fixed {
    uint32_t Base, Size;
    const char *Name;
  } const Regions[] = {{CAR_BASE, CAR_SIZE, "stack"},
                       {ARENA_BASE, ARENA_SIZE, "call arena"},
                       {HOST_PAGE, 0x1000, "PEI services page"},
                       {TABLES_PAGE, 0x1000, "processor tables page"},
                       {PAD_PAGE, 0x1000, "pad register page"}};
  for (const auto &R : Regions) {
    if (Lo < uint64_t(R.Base) + R.Size && R.Base < Hi) {
      throw Error(
          fmt::format("{}: the image at 0x{:08X}-0x{:08X} overlaps the emulated "
                      "platform's {} at 0x{:08X}",
                      Image.Path, Lo, Hi - 1, R.Name, R.Base));
    }
  }
  for (const RamRegion &R : Config.Ram) {
    uint64_t RLo = R.Base & ~0xFFFu, RHi = (uint64_t(R.Base) + R.Size + 0xFFF) & ~uint64_t(0xFFF);
    if (R.Size == 0 || RHi > 0x100000000ull) {
      throw Error(fmt::format("{} at 0x{:08X}: an empty range, or one past 4 GiB", R.Name, R.Base));
    }
    auto Overlaps = [&](uint64_t B, uint64_t E) { return RLo < E && B < RHi; };
    if (Overlaps(Lo, Hi)) {
      throw Error(fmt::format("{} at 0x{:08X}-0x{:08X} overlaps the image at 0x{:08X}-0x{:08X}",
                              R.Name, RLo, RHi - 1, Lo, Hi - 1));
    }
    for (const auto &F : Regions) {
      if (Overlaps(F.Base, uint64_t(F.Base) + F.Size)) {
        throw Error(
            fmt::format("{} at 0x{:08X}-0x{:08X} overlaps the emulated platform's {} at 0x{:08X}",
                        R.Name, RLo, RHi - 1, F.Name, F.Base));
      }
    }
    for (const RamRegion &O : Config.Ram) {
      if (&O == &R) break;
      if (Overlaps(O.Base & ~0xFFFu, (uint64_t(O.Base) + O.Size + 0xFFF) & ~uint64_t(0xFFF))) {
        throw Error(
            fmt::format("{} at 0x{:08X} overlaps {} at 0x{:08X}", R.Name, R.Base, O.Name, O.Base));
      }
    }
  }
  S->RegionLo = Lo;
  S->RegionHi = Hi;
  S->ImageMem.assign(Hi - Lo, 0);
  std::copy(Image.Bytes.begin(), Image.Bytes.end(), S->ImageMem.begin() + (Image.LoadAddress - Lo));

  uc_engine *Uc;
  Check(uc_open(UC_ARCH_X86, UC_MODE_32, &Uc), "cannot start Unicorn");
  S->Uc = Uc;
  Check(uc_mem_map(Uc, Lo, Hi - Lo, UC_PROT_ALL), "cannot map the image");
  Check(uc_mem_write(Uc, Lo, S->ImageMem.data(), S->ImageMem.size()), "cannot load the image");
  Check(uc_mem_map(Uc, CAR_BASE, CAR_SIZE, UC_PROT_READ | UC_PROT_WRITE), "cannot map the stack");
  Check(uc_mem_map(Uc, ARENA_BASE, ARENA_SIZE, UC_PROT_READ | UC_PROT_WRITE),
        "cannot map the arena");
  Check(uc_mem_map(Uc, HOST_PAGE, 0x1000, UC_PROT_READ | UC_PROT_EXEC),
        "cannot map the services page");
  Check(uc_mem_map(Uc, PAD_PAGE, 0x1000, UC_PROT_READ | UC_PROT_WRITE), "cannot map the pad page");
  Check(uc_mem_map(Uc, TABLES_PAGE, 0x1000, UC_PROT_READ | UC_PROT_WRITE),
        "cannot map the processor tables");
  for (const RamRegion &R : Config.Ram) {
    uint64_t RLo = R.Base & ~0xFFFu, RHi = (uint64_t(R.Base) + R.Size + 0xFFF) & ~uint64_t(0xFFF);
    Check(uc_mem_map(Uc, RLo, RHi - RLo, UC_PROT_READ | UC_PROT_WRITE | UC_PROT_EXEC),
          "cannot map a RAM range");
  }

  // The services table: header, then one trap address per service.
  std::vector<uint8_t> Page(0x1000, 0xF4);  // HLT wherever a trap is not served
  auto Put32 = [&](uint32_t Address, uint32_t V) {
    std::memcpy(&Page[Address - HOST_PAGE], &V, 4);
  };
  Put32(SERVICES_POINTER, SERVICES_TABLE);
  std::memcpy(&Page[SERVICES_TABLE - HOST_PAGE], &PEI_SERVICES_SIGNATURE, 8);
  Put32(SERVICES_TABLE + 8, PEI_SERVICES_REVISION);
  Put32(SERVICES_TABLE + 12, PEI_SERVICES_TABLE_SIZE);  // HeaderSize: the whole table
  Put32(SERVICES_TABLE + 16, 0);                        // CRC32: not kept for this table
  Put32(SERVICES_TABLE + 20, 0);
  for (uint32_t I = 0; I < SERVICE_COUNT; ++I) {
    Put32(SERVICES_TABLE + 24 + 4 * I, SERVICE_TRAPS + 4 * I);
  }
  // CpuIo and PciCfg hold the PPIs themselves, not functions.
  Put32(SERVICES_TABLE + ServiceOffset(PeiService::CpuIo), CPU_IO_PPI);
  Put32(SERVICES_TABLE + ServiceOffset(PeiService::PciCfg), PCI_CFG_PPI);
  for (uint32_t I = 0; I < CPU_IO_FUNCTIONS; ++I) Put32(CPU_IO_PPI + 4 * I, CPU_IO_TRAPS + 4 * I);
  for (uint32_t I = 0; I < PCI_CFG_FUNCTIONS; ++I) {
    Put32(PCI_CFG_PPI + 4 * I, PCI_CFG_TRAPS + 4 * I);
  }
  Put32(PCI_CFG_PPI + 4 * PCI_CFG_FUNCTIONS, 0);  // Segment 0
  Check(uc_mem_write(Uc, HOST_PAGE, Page.data(), Page.size()), "cannot write the services");
  S->WriteProcessorTables();

  uc_hook H;
  void *User = S.get();
  Check(uc_hook_add(Uc, &H, UC_HOOK_CODE, reinterpret_cast<void *>(HookCode), User, 1, 0),
        "code hook");
  Check(uc_hook_add(Uc, &H, UC_HOOK_INSN, reinterpret_cast<void *>(HookIn), User, 1, 0,
                    UC_X86_INS_IN),
        "IN hook");
  Check(uc_hook_add(Uc, &H, UC_HOOK_INSN, reinterpret_cast<void *>(HookOut), User, 1, 0,
                    UC_X86_INS_OUT),
        "OUT hook");
  Check(uc_hook_add(Uc, &H, UC_HOOK_INSN, reinterpret_cast<void *>(HookCpuid), User, 1, 0,
                    UC_X86_INS_CPUID),
        "CPUID hook");
  Check(uc_hook_add(Uc, &H, UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(HookImageWrite), User,
                    uint64_t(Lo), Hi - 1),
        "image write hook");
  Check(uc_hook_add(Uc, &H, UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(HookPadWrite), User,
                    uint64_t(PAD_PAGE), uint64_t(PAD_PAGE) + 0xFFF),
        "pad write hook");
  Check(uc_hook_add(Uc, &H, UC_HOOK_MEM_READ, reinterpret_cast<void *>(HookPadRead), User,
                    uint64_t(PAD_PAGE), uint64_t(PAD_PAGE) + 0xFFF),
        "pad read hook");
  for (const RamRegion &R : Config.Ram) {
    if (!R.Logged) continue;
    Check(uc_hook_add(Uc, &H, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                      reinterpret_cast<void *>(HookRamAccess), User, uint64_t(R.Base),
                      uint64_t(R.Base) + R.Size - 1),
          "logged RAM hook");
  }
  Check(uc_hook_add(Uc, &H, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(HookInvalidMemory), User,
                    1, 0),
        "memory fault hook");
  Check(uc_hook_add(Uc, &H, UC_HOOK_INTR, reinterpret_cast<void *>(HookInterrupt), User, 1, 0),
        "interrupt hook");
  Check(uc_hook_add(Uc, &H, UC_HOOK_INSN_INVALID, reinterpret_cast<void *>(HookInvalidInstruction),
                    User, 1, 0),
        "invalid instruction hook");
}

Machine::~Machine() {
  // An engine whose translator aborted is left as it is, not closed.
  if (S && S->Uc && !S->Broken) uc_close(S->Uc);
}

std::array<uint8_t, 256> &Machine::ExtendedCmos() { return S->Dev.ExtendedCmos; }
MachineConfig &Machine::Config() { return S->Cfg; }
const LoadedImage &Machine::Image() const { return S->Image; }
uint32_t Machine::PeiServices() const { return SERVICES_POINTER; }
uint64_t Machine::Tick() const { return S->Dev.Tsc; }
void Machine::WatchMessages(uint32_t Address) {
  if (Address == 0) {
    S->MessageFunctions.clear();
  } else {
    S->MessageFunctions.push_back(Address);
  }
}
void Machine::SetServiceHandler(ServiceHandler Handler) { S->Services = std::move(Handler); }
void Machine::SetPciHandler(PciHandler Handler) { S->Pci = std::move(Handler); }
void Machine::SetPortHandler(PortHandler Handler) { S->Ports = std::move(Handler); }
void Machine::SetMmioObserver(MemoryObserver Observer) { S->MmioSeen = std::move(Observer); }
void Machine::SetCodeObserver(CodeObserver Observer) { S->CodeSeen = std::move(Observer); }
uint32_t Machine::Register(int UnicornId) { return S->Reg(UnicornId); }
void Machine::SetRegister(int UnicornId, uint32_t Value) { S->SetReg(UnicornId, Value); }

namespace {
class MachineMemory : public GuestMemory {
 public:
  explicit MachineMemory(Machine::State &S) : St(S) {}
  bool Read(uint32_t Address, void *Out, uint32_t Size) override;
  bool Write(uint32_t Address, const void *Data, uint32_t Size) override;
  std::string Where(uint32_t Address) override;

 private:
  Machine::State &St;
};
}  // namespace

bool MachineMemory::Read(uint32_t Address, void *Out, uint32_t Size) {
  return Size == 0 || uc_mem_read(St.Uc, Address, Out, Size) == UC_ERR_OK;
}

bool MachineMemory::Write(uint32_t Address, const void *Data, uint32_t Size) {
  if (!St.CodeMayWrite(Address, Size)) return false;
  if (Size == 0) return true;
  if (uc_mem_write(St.Uc, Address, Data, Size) != UC_ERR_OK) return false;
  // Keep the host copy of the image in step (a PE32 image's data).
  if (Address >= St.RegionLo && uint64_t(Address) + Size <= St.RegionHi) {
    std::memcpy(&St.ImageMem[Address - St.RegionLo], Data, Size);
  }
  return true;
}

std::string MachineMemory::Where(uint32_t Address) { return St.Where(Address); }

void Machine::AddCode(const LoadedImage &Copy) { S->Copies.push_back(Copy); }

GuestMemory &Machine::Memory() {
  if (!Mem) Mem = std::make_unique<MachineMemory>(*S);
  return *Mem;
}

std::vector<uint8_t> Machine::Read(uint32_t Address, uint32_t Size) {
  if (S->Broken) throw Error("emulator: the machine stopped for good; its memory is gone");
  std::vector<uint8_t> Out(Size);
  if (Size && uc_mem_read(S->Uc, Address, Out.data(), Size) != UC_ERR_OK) {
    throw Error(fmt::format("emulator: 0x{:08X}+{} is not mapped", Address, Size));
  }
  return Out;
}

void Machine::Patch(uint32_t Address, const std::vector<uint8_t> &Bytes) {
  if (S->Broken) throw Error("emulator: the machine stopped for good; it cannot be patched");
  if (Address < S->RegionLo || uint64_t(Address) + Bytes.size() > S->RegionHi) {
    throw Error(fmt::format("emulator: patch at 0x{:08X} lies outside the image", Address));
  }
  Check(uc_mem_write(S->Uc, Address, Bytes.data(), Bytes.size()), "cannot patch the image");
  std::copy(Bytes.begin(), Bytes.end(), S->ImageMem.begin() + (Address - S->RegionLo));
  uc_ctl_remove_cache(S->Uc, uint64_t(Address), uint64_t(Address) + Bytes.size());
}

CallResult Machine::Call(uint32_t Address, const std::vector<Arg> &Args) {
  State &St = *S;
  if (St.Broken) {
    throw Error("emulator: the machine stopped for good at an earlier call's untranslatable code");
  }
  uc_engine *Uc = St.Uc;
  St.Instructions = 0;
  St.Failure.reset();
  St.InternalError = false;
  St.MessageBytes = 0;
  St.Dev.Log.clear();
  St.ApplyConfig();
  St.Pending.clear();
  St.Serving.clear();
  St.Stopped.reset();
  St.LastEip = Address;

  CallResult R;
  // Arguments: blobs go to the arena, the slots to the top of a stack that
  // is otherwise filled with the pattern the peak scan looks for.
  std::vector<uint32_t> Pattern(CAR_SIZE / 4, STACK_PATTERN);
  Check(uc_mem_write(Uc, CAR_BASE, Pattern.data(), CAR_SIZE), "cannot fill the stack");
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
  Check(uc_mem_write(Uc, ARENA_BASE, Arena.data(), ARENA_SIZE), "cannot fill the arena");
  uint32_t Esp = STACK_TOP - 4 * static_cast<uint32_t>(Slots.size()) - 4;
  Esp &= ~15u;  // the caller's stack is 16-byte aligned at the call
  if (!Slots.empty()) {
    Check(uc_mem_write(Uc, Esp + 4, Slots.data(), 4 * Slots.size()), "cannot push arguments");
  }
  uint32_t Ret = RETURN_TRAP;
  Check(uc_mem_write(Uc, Esp, &Ret, 4), "cannot push the return address");

  uint32_t Zero = 0, Flags = 0x2;
  St.SetReg(UC_X86_REG_ESP, Esp);
  St.SetReg(UC_X86_REG_EBX, SAVED_EBX);
  St.SetReg(UC_X86_REG_ESI, SAVED_ESI);
  St.SetReg(UC_X86_REG_EDI, SAVED_EDI);
  St.SetReg(UC_X86_REG_EBP, SAVED_EBP);
  St.SetReg(UC_X86_REG_EAX, Zero);
  St.SetReg(UC_X86_REG_ECX, Zero);
  St.SetReg(UC_X86_REG_EDX, Zero);
  St.SetReg(UC_X86_REG_EFLAGS, Flags);  // DF clear, as the ABI promises a callee

  R.TickStart = St.CallTickStart = St.Dev.Tsc;
  bool Aborted = false;
  uc_err Err = StartGuarded(Uc, Address, RETURN_TRAP, Aborted);
  if (Aborted) {
    // The engine's state is lost: no further call of it, ever.
    St.Broken = true;
    R.Failure = Fault{fmt::format("the emulator could not translate the code at or after 0x{:08X} "
                                  "(an encoding a processor rejects as an invalid opcode)",
                                  St.LastEip),
                      St.LastEip, St.ImageInstruction(St.LastEip)};
    R.Instructions = St.Instructions;
    R.TickEnd = St.Dev.Tsc;
    R.Events = std::move(St.Dev.Log);
    St.Dev.Log.clear();
    return R;
  }
  uint32_t Eip = St.Reg(UC_X86_REG_EIP);
  if (!St.Failure && St.InternalError) {
    St.Failure =
        Fault{"emulator error while serving an instruction (out of memory)", St.LastEip, ""};
  }
  if (!St.Failure && Err != UC_ERR_OK) {
    St.Failure = Fault{fmt::format("emulation stopped: {}", uc_strerror(Err)), St.LastEip,
                       St.InstructionAt(St.LastEip)};
  }
  if (!St.Failure && !St.Stopped && Eip != RETURN_TRAP) {
    St.Failure = Fault{fmt::format("stopped at 0x{:08X} without returning", Eip), St.LastEip,
                       St.InstructionAt(St.LastEip)};
  }
  if (St.Failure) {
    const int Ids[9] = {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX,
                        UC_X86_REG_EDX, UC_X86_REG_ESI, UC_X86_REG_EDI,
                        UC_X86_REG_EBP, UC_X86_REG_ESP, UC_X86_REG_EFLAGS};
    for (int I = 0; I < 9; ++I) St.Failure->Registers[I] = St.Reg(Ids[I]);
  }
  R.Failure = St.Failure;
  R.Stopped = St.Stopped;
  R.Eax = St.Reg(UC_X86_REG_EAX);
  R.Edx = St.Reg(UC_X86_REG_EDX);
  R.TickEnd = St.Dev.Tsc;
  R.Instructions = St.Instructions;
  R.Events = std::move(St.Dev.Log);
  St.Dev.Log.clear();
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
      const uint32_t Got = St.Reg(K.Reg);
      if (Got == K.Want) continue;
      R.CalleeSavedKept = false;
      R.ConventionBroken +=
          fmt::format("{}{} 0x{:08X}, not 0x{:08X}", R.ConventionBroken.empty() ? "" : ", ", K.Name,
                      Got, K.Want);
    }
    R.LastEip = St.LastEip;
  }

  // Peak use: from the return address down to the lowest word that no
  // longer holds the pattern.
  std::vector<uint32_t> Stack(CAR_SIZE / 4);
  Check(uc_mem_read(Uc, CAR_BASE, Stack.data(), CAR_SIZE), "cannot read the stack");
  uint32_t Lowest = Esp;
  for (uint32_t I = 0; CAR_BASE + 4 * I < Esp; ++I) {
    if (Stack[I] != STACK_PATTERN) {
      Lowest = CAR_BASE + 4 * I;
      break;
    }
  }
  R.PeakStack = Esp + 4 - Lowest;
  return R;
}

}  // namespace pulsetrail::emu
