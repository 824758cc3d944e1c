#include "tools/emulate/processor_tables.h"

#include <cstring>
#include <iterator>
#include <vector>

#include <fmt/core.h>

#include "tools/emulate/host_page.h"

namespace pulsetrail::emu {

namespace {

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

void LoadFlatSelectors(MachineCore &Core) {
  uint32_t CodeSelector = FLAT_CODE_SELECTOR, DataSelector = FLAT_DATA_SELECTOR;
  CheckEngine(uc_reg_write(Core.Uc, UC_X86_REG_CS, &CodeSelector), "cannot load CS");
  for (int R : {UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_SS, UC_X86_REG_FS, UC_X86_REG_GS}) {
    CheckEngine(uc_reg_write(Core.Uc, R, &DataSelector), "cannot load a data segment register");
  }
}

}  // namespace

std::string ExceptionText(uint32_t Vector, std::optional<uint32_t> ErrorCode) {
  if (Vector >= std::size(EXCEPTIONS)) {
    return fmt::format("interrupt vector {} (0x{:02X})", Vector, Vector);
  }
  const ExceptionInfo &E = EXCEPTIONS[Vector];
  std::string Mnemonic = *E.Mnemonic ? ExceptionMnemonic(Vector, ErrorCode) : "";
  return fmt::format("{}{}processor exception {} ({})", Mnemonic, Mnemonic.empty() ? "" : ", ",
                     Vector, E.Name);
}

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

bool ExceptionPushesErrorCode(uint32_t Vector) {
  return Vector < std::size(EXCEPTIONS) && EXCEPTIONS[Vector].ErrorCode;
}

bool SelectorFault(MachineCore &Core, const SpecialInstruction &I) {
  if (I.Segment < 0) return false;
  std::optional<uint32_t> Selector;
  if (I.SelectorRegister >= 0) {
    static constexpr uc_x86_reg GENERAL[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX,
                                              UC_X86_REG_EBX, UC_X86_REG_ESP, UC_X86_REG_EBP,
                                              UC_X86_REG_ESI, UC_X86_REG_EDI};
    Selector = Core.Reg(GENERAL[I.SelectorRegister]) & 0xFFFF;
  } else if (I.SelectorOnStack) {
    uint16_t Top = 0;
    if (uc_mem_read(Core.Uc, Core.Reg(UC_X86_REG_ESP), &Top, 2) == UC_ERR_OK) Selector = Top;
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
  Core.RaiseException(
      13, Code,
      fmt::format("{}: {} loading selector 0x{:04X} ({})", ExceptionText(13, Code), I.Name,
                  *Selector,
                  Ldt          ? "an LDT selector, and there is no LDT"
                  : Index == 0 ? "the null selector, which SS cannot hold"
                               : fmt::format("past the GDT's {} descriptors", GDT_DESCRIPTORS)));
  return true;
}

std::optional<uint32_t> GateVectorAt(uint32_t Address) {
  if (Address < GATE_TRAPS || Address >= GATE_TRAPS + GATE_TRAP_STRIDE * IDT_VECTORS) {
    return std::nullopt;
  }
  return (Address - GATE_TRAPS) / GATE_TRAP_STRIDE;
}

// The GDT (null, flat data at 0x08, flat code at 0x10, both with their
// accessed bit set so that loading them writes nothing), the IDT with one
// 32-bit interrupt gate per vector, each to its own trap, and the services
// pointer below the IDT's base.
void WriteProcessorTables(MachineCore &Core) {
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
  CheckEngine(uc_mem_write(Core.Uc, TABLES_PAGE, Page.data(), Page.size()),
              "cannot write the processor tables");
  uc_x86_mmr Gdtr{0, GDT_BASE, GDT_DESCRIPTORS * 8 - 1, 0},
      Idtr{0, IDT_BASE, IDT_VECTORS * 8 - 1, 0};
  CheckEngine(uc_reg_write(Core.Uc, UC_X86_REG_GDTR, &Gdtr), "cannot load the GDT register");
  CheckEngine(uc_reg_write(Core.Uc, UC_X86_REG_IDTR, &Idtr), "cannot load the IDT register");
  LoadFlatSelectors(Core);
}

}  // namespace pulsetrail::emu
