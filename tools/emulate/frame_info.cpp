#include "tools/emulate/frame_info.h"

#include <capstone/capstone.h>

#include <map>
#include <memory>
#include <optional>

namespace pulsetrail::emu {

namespace {

// DWARF's i386 register numbers.
constexpr uint8_t DW_ESP = 4, DW_RA = 8;
constexpr uint8_t CFA_ADVANCE_LOC = 0x40, CFA_OFFSET = 0x80, CFA_ADVANCE_LOC4 = 0x04,
                  CFA_DEF_CFA = 0x0C, CFA_DEF_CFA_OFFSET = 0x0E, CFA_NOP = 0x00;

int DwarfRegister(unsigned Reg) {
  switch (Reg) {
    case X86_REG_EBX: return 3;
    case X86_REG_EBP: return 5;
    case X86_REG_ESI: return 6;
    case X86_REG_EDI: return 7;
    default: return -1;  // not kept across calls
  }
}

struct Out {
  std::vector<uint8_t> B;
  void U8(uint8_t V) { B.push_back(V); }
  void U32(uint32_t V) {
    for (int K = 0; K < 4; ++K) U8(uint8_t(V >> 8 * K));
  }
  void Uleb(uint32_t V) {
    do {
      uint8_t Byte = V & 0x7F;
      V >>= 7;
      U8(uint8_t(Byte | (V ? 0x80 : 0)));
    } while (V);
  }
  void Pad(size_t Start) {
    while ((B.size() - Start) % 4) U8(CFA_NOP);
  }
};

struct Disassembler {
  csh H = 0;
  bool Ok = false;
  Disassembler() {
    Ok = cs_open(CS_ARCH_X86, CS_MODE_32, &H) == CS_ERR_OK &&
         cs_option(H, CS_OPT_DETAIL, CS_OPT_ON) == CS_ERR_OK;
  }
  ~Disassembler() {
    if (Ok) cs_close(&H);
  }
};

// What is known at an instruction: the bytes on the stack above the return
// address's slot's end (4 at entry), and where saved registers lie.
struct State {
  int Depth = 4;
  std::map<int, int> Saved;  // DWARF register -> depth of its slot
};

struct Walk {
  const std::vector<uint8_t> &Code;
  uint32_t Base;
  Disassembler &D;
  std::map<uint32_t, State> At;     // the state before each instruction reached
  std::optional<uint32_t> Unknown;  // first instruction the walk cannot follow
  uint32_t Start, End;

  bool Decode(uint32_t A, cs_insn *I) {
    if (A < Start || A >= End || A - Base >= Code.size()) return false;
    const uint8_t *P = Code.data() + (A - Base);
    size_t Left = std::min<size_t>(Code.size() - (A - Base), End - A);
    uint64_t Addr = A;
    return cs_disasm_iter(D.H, &P, &Left, &Addr, I);
  }

  void Run() {
    std::unique_ptr<cs_insn, void (*)(cs_insn *)> I(cs_malloc(D.H),
                                                    [](cs_insn *P) { cs_free(P, 1); });
    std::vector<uint32_t> Work{Start};
    At[Start] = State{};
    while (!Work.empty()) {
      uint32_t A = Work.back();
      Work.pop_back();
      State S = At[A];
      while (true) {
        if (!Decode(A, I.get())) break;
        const cs_x86 &X = I->detail->x86;
        uint32_t Next = A + I->size;
        bool Stop = false;
        std::optional<uint32_t> Target;
        auto Imm = [&](int K) -> std::optional<int64_t> {
          if (X.op_count > K && X.operands[K].type == X86_OP_IMM) return X.operands[K].imm;
          return std::nullopt;
        };
        auto IsEsp = [&](int K) {
          return X.op_count > K && X.operands[K].type == X86_OP_REG &&
                 X.operands[K].reg == X86_REG_ESP;
        };
        switch (I->id) {
          case X86_INS_PUSH: {
            S.Depth += 4;
            if (X.operands[0].type == X86_OP_REG) {
              int R = DwarfRegister(X.operands[0].reg);
              if (R >= 0 && !S.Saved.count(R)) S.Saved[R] = S.Depth;
            }
            break;
          }
          case X86_INS_POP: S.Depth -= 4; break;
          case X86_INS_PUSHAL: S.Depth += 32; break;
          case X86_INS_POPAL: S.Depth -= 32; break;
          case X86_INS_PUSHFD: S.Depth += 4; break;
          case X86_INS_POPFD: S.Depth -= 4; break;
          case X86_INS_SUB:
          case X86_INS_ADD:
            if (IsEsp(0)) {
              if (auto V = Imm(1)) {
                S.Depth += int(I->id == X86_INS_SUB ? *V : -*V);
              } else {
                Unknown = A;
                return;
              }
            }
            break;
          case X86_INS_LEA:
            if (IsEsp(0)) {
              const x86_op_mem &M = X.operands[1].mem;
              if (M.base == X86_REG_ESP && M.index == X86_REG_INVALID) {
                S.Depth -= int(M.disp);
              } else {
                Unknown = A;
                return;
              }
            }
            break;
          case X86_INS_RET:
          case X86_INS_HLT:
          case X86_INS_INT3:
          case X86_INS_UD2: Stop = true; break;
          case X86_INS_CALL: break;  // the callee returns with the stack as it was
          case X86_INS_JMP:
            Stop = true;
            if (auto V = Imm(0)) Target = uint32_t(*V);
            break;
          default:
            if (cs_insn_group(D.H, I.get(), CS_GRP_JUMP)) {
              if (auto V = Imm(0)) Target = uint32_t(*V);
            } else {
              // Anything else that writes the stack pointer is not followed.
              cs_regs Read, Write;
              uint8_t NRead = 0, NWrite = 0;
              if (cs_regs_access(D.H, I.get(), Read, &NRead, Write, &NWrite) == CS_ERR_OK) {
                for (uint8_t K = 0; K < NWrite; ++K) {
                  if (Write[K] == X86_REG_ESP) {
                    Unknown = A;
                    return;
                  }
                }
              }
            }
        }
        if (Target && *Target >= Start && *Target < End && !At.count(*Target)) {
          At[*Target] = S;
          Work.push_back(*Target);
        }
        if (Stop || At.count(Next)) break;
        At[Next] = S;
        A = Next;
      }
    }
  }
};

}  // namespace

std::vector<uint8_t> DebugFrameFromCode(
    const std::vector<uint8_t> &Code, uint32_t CodeAddress,
    const std::vector<std::pair<uint32_t, uint32_t>> &Functions) {
  Out F;
  Disassembler D;
  if (!D.Ok) return F.B;
  // One CIE: the return address at CFA - 4, CFA = ESP + 4 at entry.
  F.U32(0);  // length, set below
  F.U32(0xFFFFFFFF);
  F.U8(1);     // version
  F.U8(0);     // no augmentation
  F.Uleb(1);   // code alignment
  F.U8(0x7C);  // data alignment -4 (SLEB128)
  F.U8(DW_RA);
  F.U8(CFA_DEF_CFA);
  F.Uleb(DW_ESP);
  F.Uleb(4);
  F.U8(CFA_OFFSET | DW_RA);
  F.Uleb(1);
  F.Pad(0);
  uint32_t CieLength = uint32_t(F.B.size() - 4);
  for (int K = 0; K < 4; ++K) F.B[K] = uint8_t(CieLength >> 8 * K);

  for (const auto &[Start, End] : Functions) {
    if (End <= Start) continue;
    Walk W{Code, CodeAddress, D, {}, std::nullopt, Start, End};
    W.Run();
    uint32_t Last = W.Unknown ? *W.Unknown : End;
    size_t FdeStart = F.B.size();
    F.U32(0);  // length
    F.U32(0);  // the CIE at offset 0
    F.U32(Start);
    F.U32(Last - Start);
    uint32_t Loc = Start;
    State Now;
    for (const auto &[A, S] : W.At) {
      if (A >= Last) break;
      bool Changed = S.Depth != Now.Depth;
      for (const auto &[R, Depth] : S.Saved) Changed |= !Now.Saved.count(R);
      if (!Changed) continue;
      uint32_t Delta = A - Loc;
      if (Delta < 0x40) {
        F.U8(uint8_t(CFA_ADVANCE_LOC | Delta));
      } else {
        F.U8(CFA_ADVANCE_LOC4);
        F.U32(Delta);
      }
      Loc = A;
      if (S.Depth != Now.Depth && S.Depth > 0) {
        F.U8(CFA_DEF_CFA_OFFSET);
        F.Uleb(uint32_t(S.Depth));
      }
      for (const auto &[R, Depth] : S.Saved) {
        if (Now.Saved.count(R)) continue;
        F.U8(uint8_t(CFA_OFFSET | R));
        F.Uleb(uint32_t(Depth / 4));
      }
      Now = S;
    }
    F.Pad(FdeStart);
    uint32_t Length = uint32_t(F.B.size() - FdeStart - 4);
    for (int K = 0; K < 4; ++K) F.B[FdeStart + K] = uint8_t(Length >> 8 * K);
  }
  return F.B;
}

}  // namespace pulsetrail::emu
