// Classifying the instructions the emulated platform handles itself.
#include "tools/emulate/special_instructions.h"

namespace pulsetrail::emu {

namespace {

// Tells the prefix bytes that may stand before an opcode in 32-bit code. 0x40-0x4F are not among
// them: there they are INC and DEC, not REX.
bool IsLegacyPrefix(uint8_t B) {
  switch (B) {
    case 0x26:
    case 0x2E:
    case 0x36:
    case 0x3E:
    case 0x64:
    case 0x65:  // segments
    case 0x66:
    case 0x67:  // sizes
    case 0xF0:
    case 0xF2:
    case 0xF3:  // lock, rep
      return true;
    default: return false;
  }
}

SpecialInstruction Forbidden(const char *Name) { return {SpecialKind::Forbidden, Name}; }

SpecialInstruction PopSegment(const char *Name, int8_t Segment) {
  SpecialInstruction I = Forbidden(Name);
  I.Segment = Segment;
  I.SelectorOnStack = true;
  return I;
}

// The two-byte opcode map (0F xx), ModRM (if any) at M.
SpecialInstruction TwoByte(uint8_t Op, const uint8_t *M, size_t Left, bool OperandPrefix) {
  const bool HasModRm = Left >= 1;
  const uint8_t ModRm = HasModRm ? M[0] : 0;
  const uint8_t Mod = ModRm >> 6, Reg = (ModRm >> 3) & 7;
  switch (Op) {
    case 0x31: return {SpecialKind::Rdtsc, "RDTSC"};
    case 0x00:
      if (HasModRm && Reg == 2) return Forbidden("LLDT (loads the local descriptor table)");
      if (HasModRm && Reg == 3) return Forbidden("LTR (loads the task register)");
      return {};
    case 0x01:
      if (!HasModRm) return {};
      if (Mod == 3) {
        if (ModRm == 0xF9) return {SpecialKind::Rdtscp, "RDTSCP"};
        if (ModRm == 0xD0) return {};                   // XGETBV reads a register, harmless
        if (ModRm == 0xD4 || ModRm == 0xD5) return {};  // VMFUNC/XEND
        if (ModRm == 0xD6) return {};                   // XTEST
        if (ModRm == 0xEE || ModRm == 0xEF) return {};  // RDPKRU/WRPKRU: a user register
        if (Reg == 4) return {};                        // SMSW to a register
        if (Reg == 6) return Forbidden("LMSW (writes CR0)");
        return Forbidden(
            "a system instruction (VMX, SVM, MONITOR/MWAIT, XSETBV, SWAPGS, "
            "CLAC/STAC or the like)");
      }
      switch (Reg) {
        case 2: return Forbidden("LGDT (loads the global descriptor table)");
        case 3: return Forbidden("LIDT (loads the interrupt descriptor table)");
        case 6: return Forbidden("LMSW (writes CR0)");
        case 7: return Forbidden("INVLPG");
        default: return {};  // SGDT, SIDT, SMSW: reads
      }
    case 0x05: return Forbidden("SYSCALL");
    case 0x06: return Forbidden("CLTS (writes CR0)");
    case 0x07: return Forbidden("SYSRET");
    case 0x08: return Forbidden("INVD");
    case 0x09: return Forbidden("WBINVD");
    case 0x20: {
      // The register operand is always ModRM.rm, whatever mod says.
      const int8_t Control = int8_t(Reg);
      if (!HasModRm || (Control != 0 && Control != 3 && Control != 4)) {
        return Forbidden("MOV from a control register");
      }
      SpecialInstruction Read{SpecialKind::ReadControl, "MOV from a control register"};
      Read.Control = Control;
      Read.Destination = int8_t(ModRm & 7);
      return Read;
    }
    case 0x21: return Forbidden("MOV from a debug register");
    case 0x22: return Forbidden("MOV to a control register");
    case 0x23: return Forbidden("MOV to a debug register");
    case 0x24:
    case 0x26: return Forbidden("MOV to or from a test register");
    case 0x30: return Forbidden("WRMSR");
    case 0x32: return Forbidden("RDMSR");
    case 0x33: return Forbidden("RDPMC");
    case 0x34: return Forbidden("SYSENTER");
    case 0x35: return Forbidden("SYSEXIT");
    case 0x37: return Forbidden("GETSEC");
    case 0x78:
    case 0x79: return OperandPrefix ? SpecialInstruction{} : Forbidden("VMREAD/VMWRITE");
    case 0xA1: return PopSegment("POP FS/GS (loads a segment register)", 4);
    case 0xA9: return PopSegment("POP FS/GS (loads a segment register)", 5);
    case 0xAA: return Forbidden("RSM");
    case 0xB2:
    case 0xB4:
    case 0xB5: return Forbidden("LSS/LFS/LGS (loads a segment register)");
    case 0xC7:
      // /6 and /7 on a register are RDRAND and RDSEED; on memory, VMX.
      if (HasModRm && Mod != 3 && (Reg == 6 || Reg == 7)) return Forbidden("a VMX instruction");
      return {};
    default: return {};
  }
}

}  // namespace

SpecialInstruction ClassifyInstruction(const uint8_t *Code, size_t Size) {
  if (Size == 0 || Size > 15) return {};
  size_t I = 0;
  bool Rep = false, OperandPrefix = false;
  while (I < Size && IsLegacyPrefix(Code[I])) {
    Rep = Rep || Code[I] == 0xF3;
    OperandPrefix = OperandPrefix || Code[I] == 0x66;
    ++I;
  }
  if (I >= Size) return {};
  const uint8_t Op = Code[I];
  const uint8_t *ModRm = Code + I + 1;
  const size_t Left = Size - I - 1;
  switch (Op) {
    case 0x0F:
      if (Left == 0) return {};
      if (Code[I + 1] == 0x38 && Left >= 2 && Code[I + 2] >= 0x80 && Code[I + 2] <= 0x82 &&
          OperandPrefix) {
        return Forbidden("INVEPT/INVVPID/INVPCID");
      }
      return TwoByte(Code[I + 1], ModRm + 1, Left - 1, OperandPrefix);
    case 0x90: return Rep ? SpecialInstruction{SpecialKind::Pause, "PAUSE"} : SpecialInstruction{};
    case 0xF4: return Forbidden("HLT (nothing would wake the processor)");
    case 0xCC: return {SpecialKind::Interrupt, "INT3", 3};
    case 0xCD: return {SpecialKind::Interrupt, "INT n", Left >= 1 ? ModRm[0] : uint8_t(0)};
    case 0xCE: return {SpecialKind::Interrupt, "INTO", 4};
    case 0xF1: return {SpecialKind::Interrupt, "INT1", 1};
    case 0xFA: return Forbidden("CLI");
    case 0xFB: return Forbidden("STI");
    case 0x6C:
    case 0x6D:
    case 0x6E:
    case 0x6F: return Forbidden("string port I/O (INS/OUTS)");
    case 0x07: return PopSegment("POP of a segment register", 0);
    case 0x17: return PopSegment("POP of a segment register", 2);
    case 0x1F: return PopSegment("POP of a segment register", 3);
    case 0x8E: {
      SpecialInstruction Mov = Forbidden("MOV to a segment register");
      if (Left >= 1) {
        Mov.Segment = int8_t((ModRm[0] >> 3) & 7);
        if ((ModRm[0] >> 6) == 3) Mov.SelectorRegister = int8_t(ModRm[0] & 7);
      }
      return Mov;
    }
    case 0xC4:
    case 0xC5:
      // In 32-bit code these are LES/LDS unless ModRM.mod is 3 (VEX).
      return Left >= 1 && (ModRm[0] >> 6) != 3 ? Forbidden("LES/LDS (loads a segment register)")
                                               : SpecialInstruction{};
    case 0x9A:
    case 0xEA: return Forbidden("far CALL/JMP (loads CS)");
    case 0xCA:
    case 0xCB: return Forbidden("far RET (loads CS)");
    case 0xCF: return Forbidden("IRET");
    case 0xFF:
      if (Left >= 1) {
        const uint8_t Reg = (ModRm[0] >> 3) & 7;
        if (Reg == 3 || Reg == 5) return Forbidden("far CALL/JMP (loads CS)");
      }
      return {};
    default: return {};
  }
}

}  // namespace pulsetrail::emu
