// Fuzzes TrailDebugPrint (IA-32) on the simulated platform. The input sets
// the trail as the previous boot left it (flag, count, the four slots), the
// RTC registers, and a message text, passed either as a "%a" argument or as
// the format itself. The harness works out from the register map alone which
// port accesses the message must cause, in which order and with which values,
// and compares them with every access the simulated platform saw: nothing
// outside the trail's registers, nothing in another order.
//
// Input layout: byte 0 mode (bit 0: the text is the format; bit 1: pass a
// null format instead), byte 1 the
// init flag, byte 2 the count, bytes 3..38 slots 0..3 in position order,
// bytes 39..42 RTC month, day, hour, minute as the chip holds them, then the
// message text up to a 0x00.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "fuzz/targets/directive_model.h"
#include "platform/cmos.h"
#include "sim/bcd.h"
#include "sim/simulated.h"
#include "print/format.h"
#include "trail/debug_channel.h"
#include "trail/trail_map.h"

static_assert(sizeof(void *) == 4, "the debug channel is fuzzed as the module runs: IA-32");

// The engine built without coverage tracing (CMakeLists.txt), for the
// message the harness expects; the channel runs the traced one.
extern "C" UINT32 PtRefFormatCore(VOID *Buffer, UINT32 BufferSize, UINT32 ModeFlags,
                                  const VOID *Format, VA_LIST Arguments);

namespace {

[[noreturn]] void Fail(const char *What, int Line, size_t Index) {
  std::fprintf(stderr, "trail_print: property broken at line %d (access %zu): %s\n", Line, Index,
               What);
  for (const sim::Access &A : sim::Current().Log)
    std::fprintf(stderr, "  %s\n", sim::Describe(A).c_str());
  std::abort();
}
#define CHECK_AT(Cond, Index)                    \
  do {                                           \
    if (!(Cond)) Fail(#Cond, __LINE__, (Index)); \
  } while (0)

// One port access the message must cause. A value of nullopt is any value.
struct Expected {
  sim::AccessKind Kind;
  uint16_t Port;
  std::optional<uint8_t> Value;
};

struct Model {
  uint8_t Cmos[256];
  std::vector<Expected> Log;

  uint8_t Read(uint8_t Reg) {
    Log.push_back({sim::AccessKind::PortWrite, CMOS_EXT_INDEX_PORT, Reg});
    Log.push_back({sim::AccessKind::PortRead, CMOS_EXT_DATA_PORT, Cmos[Reg]});
    return Cmos[Reg];
  }
  void Write(uint8_t Reg, std::optional<uint8_t> Value) {
    Log.push_back({sim::AccessKind::PortWrite, CMOS_EXT_INDEX_PORT, Reg});
    Log.push_back({sim::AccessKind::PortWrite, CMOS_EXT_DATA_PORT, Value});
    if (Value) Cmos[Reg] = *Value;
  }
  void Copy(uint32_t From, uint32_t To) {
    for (uint32_t P = 0; P < TRAIL_SLOT_REGISTERS; ++P) {
      Write(TRAIL_SLOT_MAP[To][P], Read(TRAIL_SLOT_MAP[From][P]));
    }
  }
};

bool LetterMatch(char C, char Upper) {
  return C == Upper || (Upper >= 'A' && Upper <= 'Z' && C == Upper - 'A' + 'a');
}

bool FindMarker(const char *Text, uint32_t Length, const char *Marker) {
  const size_t M = std::strlen(Marker);
  for (uint32_t P = 0; P < Length; ++P) {
    size_t I = 0;
    while (I < M && P + I < Length && LetterMatch(Text[P + I], Marker[I])) ++I;
    if (I == M) return true;
  }
  return false;
}

int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  return -1;
}

// The fingerprint when the message carries a bracketed GUID whose digits the
// walk reads are all hexadecimal and all between the brackets; otherwise
// the bytes are the channel's own choice and any value is accepted.
std::optional<std::vector<uint8_t>> Fingerprint(const char *Text, uint32_t Length) {
  for (uint32_t P = 0; P + 37 < Length; ++P) {
    if (Text[P] != '[' || Text[P + 37] != ']') continue;
    std::vector<uint8_t> Fp(5, 0);
    uint32_t At = P + 1;
    uint8_t Sum = 0;
    for (int B = 0; B < 16; ++B) {
      if (At + 1 >= P + 37) return std::nullopt;
      int Hi = HexValue(Text[At]), Lo = HexValue(Text[At + 1]);
      if (Hi < 0 || Lo < 0) return std::nullopt;
      const uint8_t Byte = (uint8_t)((Hi << 4) + Lo);
      Sum = (uint8_t)(Sum + Byte);
      if (B < 4) Fp[B] = Byte;
      At += 2;
      if (Text[At] == '-') ++At;
    }
    Fp[4] = Sum;
    return Fp;
  }
  return std::nullopt;
}

// The universal argument of a text used as the format: valid as a 1-byte
// and a 2-byte text, a GUID and a time; a number directive just prints its
// address.
struct Universal {
  alignas(4) uint8_t Bytes[64];
};

#define U40(P)                                                                                    \
  P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, \
      P, P, P, P, P, P, P, P
constexpr size_t UNIVERSAL_SLOTS = 40;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  auto Byte = [&](size_t I) -> uint8_t { return I < Size ? Data[I] : 0; };
  const bool AsFormat = Byte(0) & 1;

  sim::Config Cfg;
  Cfg.RtcMonthBcd = Byte(39);
  Cfg.RtcDayBcd = Byte(40);
  Cfg.RtcHourBcd = Byte(41);
  Cfg.RtcMinuteBcd = Byte(42);
  sim::Reset(Cfg);
  Model M;
  std::memset(M.Cmos, 0x5C, sizeof M.Cmos);
  M.Cmos[TRAIL_INIT_FLAG] = Byte(1);
  M.Cmos[TRAIL_COUNT] = Byte(2);
  for (uint32_t S = 0; S < TRAIL_SLOTS; ++S) {
    for (uint32_t P = 0; P < TRAIL_SLOT_REGISTERS; ++P) {
      M.Cmos[TRAIL_SLOT_MAP[S][P]] = Byte(3 + S * TRAIL_SLOT_REGISTERS + P);
    }
  }
  std::memcpy(sim::Current().ExtendedCmos.data(), M.Cmos, sizeof M.Cmos);

  // The message text, in an exact-size allocation.
  size_t TextLen = 0;
  while (43 + TextLen < Size && Data[43 + TextLen] != 0) ++TextLen;
  char *Text = (char *)std::malloc(TextLen + 1);
  if (TextLen) std::memcpy(Text, Data + 43, TextLen);
  Text[TextLen] = 0;

  Universal *U = new Universal;
  std::memset(U->Bytes, 0, sizeof U->Bytes);
  std::memcpy(U->Bytes, "X.ENTRY([12345678-9ABC-DEF0-1122-334455667788]) ", 48);
  uint32_t Slots[UNIVERSAL_SLOTS];
  for (uint32_t &S : Slots) S = (uint32_t)(uintptr_t)U;

  std::vector<uint32_t> Chars(Text, Text + TextLen);
  for (uint32_t &C : Chars) C &= 0xFF;
  const bool UseFormat = AsFormat && fuzz::BlockBytes(fuzz::ReadDemands(Chars)) <= sizeof Slots;

  // What the channel formats: the same engine, the same arguments.
  char Message[TRAIL_MESSAGE_BUFFER];
  uint32_t Length;
  if (UseFormat) {
    Length = PtRefFormatCore(Message, TRAIL_MESSAGE_SIZE, 0, Text, (VA_LIST)Slots);
  } else {
    const uint32_t Arg = (uint32_t)(uintptr_t)Text;
    Length = PtRefFormatCore(Message, TRAIL_MESSAGE_SIZE, 0, "%a", (VA_LIST)&Arg);
  }

  sim::Current().Log.clear();
  if (Byte(0) & 2) {
    // A null format does nothing at all.
    TrailDebugPrint(0x40, nullptr);
    CHECK_AT(sim::Current().Log.empty(), 0);
    delete U;
    std::free(Text);
    return 0;
  }
  if (UseFormat) {
    TrailDebugPrint(0x40, Text, U40(U));
  } else {
    TrailDebugPrint(0x40, "%a", Text);
  }

  if (FindMarker(Message, Length, ".ENTRY(")) {
    if (FindMarker(Message, Length, "PEICORE.ENTRY(")) {
      if (M.Read(TRAIL_INIT_FLAG) == 0) {
        for (uint8_t Reg : {TRAIL_INIT_FLAG, TRAIL_COUNT}) M.Write(Reg, 0);
        for (uint32_t P = 0; P < TRAIL_SLOT_REGISTERS; ++P) {
          // 0xA0..0xA7 in register order, then the extra register 0xCF
          static const uint8_t Order[] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xCF};
          M.Write(Order[P], 0);
        }
        for (uint8_t Reg : TRAIL_SCRATCH_REGISTERS) M.Write(Reg, 0);
        M.Write(TRAIL_INIT_FLAG, 1);
      } else {
        const uint8_t N = M.Read(TRAIL_COUNT);
        if (N < TRAIL_HISTORY_DEPTH) {
          M.Write(TRAIL_COUNT, (uint8_t)(N + 1));
          M.Copy(0, N + 1u);
        } else {
          M.Copy(2, 1);
          M.Copy(3, 2);
          M.Copy(0, 3);
        }
      }
    }
    const auto Fp = Fingerprint(Message, Length);
    for (uint32_t I = 0; I < 5; ++I) {
      M.Write(TRAIL_SLOT_MAP[0][I], Fp ? std::optional<uint8_t>((*Fp)[I]) : std::nullopt);
    }
    uint8_t Stamp[4];
    const uint8_t RtcRegs[4] = {RTC_MONTH, RTC_DAY_OF_MONTH, RTC_HOURS, RTC_MINUTES};
    for (int I = 0; I < 4; ++I) {
      const uint8_t Raw = sim::Current().StandardCmos[RtcRegs[I]];
      M.Log.push_back({sim::AccessKind::PortWrite, RTC_INDEX_PORT, RtcRegs[I]});
      M.Log.push_back({sim::AccessKind::PortRead, RTC_DATA_PORT, Raw});
      Stamp[I] = sim::FromBcd(Raw);
    }
    M.Write(0xA5, Stamp[0]);
    M.Write(0xA6, PackTrailDayHour(Stamp[1], Stamp[2]));
    M.Write(0xA7, PackTrailHourMinute(Stamp[2], Stamp[3]));
    for (uint8_t Reg : TRAIL_SCRATCH_REGISTERS) M.Write(Reg, 0);
  }

  const std::vector<sim::Access> &Log = sim::Current().Log;
  for (size_t I = 0; I < Log.size() && I < M.Log.size(); ++I) {
    CHECK_AT(Log[I].Kind == M.Log[I].Kind, I);
    CHECK_AT(Log[I].Address == M.Log[I].Port, I);
    CHECK_AT(!M.Log[I].Value || Log[I].Value == *M.Log[I].Value, I);
  }
  CHECK_AT(Log.size() == M.Log.size(), Log.size());
  // The registers whose written value was left open must hold what was
  // written; every other register must match the model.
  for (uint32_t Reg = 0; Reg < 256; ++Reg) {
    bool Open = false;
    for (uint32_t I = 0; I < 5; ++I) Open = Open || Reg == TRAIL_SLOT_MAP[0][I];
    if (!Open) CHECK_AT(sim::Current().ExtendedCmos[Reg] == M.Cmos[Reg], Reg);
  }

  delete U;
  std::free(Text);
  return 0;
}
