// IA-32 driver for the measured message sets (bench/corpus.h): glibc's
// vsnprintf, stb_sprintf's stbsp_vsnprintf and the engine's IA-32 host build
// (FormatCore, gcc -O2 with link-time optimisation) format each message from
// an argument list laid out in memory as an IA-32 caller lays it out. Prints
// every contender's text; under callgrind (bench/generated.sh) each call is
// counted on its own and dumped as "<contender>/<set>/<message>".
//   pulsetrail_peers32 [--seed N] [--count N]
#include <valgrind/callgrind.h>

#include <stb/stb_sprintf.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/corpus.h"
#include "print/format.h"

namespace {

constexpr uint32_t BUFFER_CHARS = 256;

static_assert(sizeof(va_list) == sizeof(void *), "an IA-32 argument list is a pointer");

// The arguments of one call as they lie on an IA-32 stack: 4-byte slots, an
// 8-byte value in two, pointers to bytes kept in Storage.
struct ArgumentBlock {
  std::vector<uint8_t> Slots;
  std::vector<std::vector<uint8_t>> Storage;

  explicit ArgumentBlock(const std::vector<bench::CallArg> &Args) {
    Storage.reserve(Args.size());
    for (const bench::CallArg &A : Args) {
      uint64_t V = A.Value;
      size_t Bytes = 4;
      if (A.What == bench::CallArg::Kind::Quad) {
        Bytes = 8;
      } else if (A.What == bench::CallArg::Kind::Pointer) {
        Storage.push_back(A.Bytes);
        V = uint32_t(reinterpret_cast<uintptr_t>(Storage.back().data()));
      } else if (A.What == bench::CallArg::Kind::Null) {
        V = 0;
      }
      for (size_t I = 0; I < Bytes; ++I) Slots.push_back(uint8_t(V >> (8 * I)));
    }
    Slots.resize(Slots.size() + 16);  // a reader that overruns reads zeros
  }
  va_list List() {
    va_list L;
    void *Start = Slots.data();
    memcpy(&L, &Start, sizeof L);
    return L;
  }
};

enum Contender { SNPRINTF, STB, ENGINE32, NONE, CONTENDERS };
const char *const NAMES[CONTENDERS] = {"snprintf", "stb_sprintf", "engine32", "null"};

// Nothing at all, with the same call: what the driver's own call costs.
__attribute__((noinline)) int NullCall(char *Buffer, int Size, const char *Format, va_list List) {
  __asm__ volatile("" : : "r"(Buffer), "r"(Size), "r"(Format), "r"(List) : "memory");
  return 0;
}

__attribute__((noinline)) int Call(Contender Which, char *Buffer, const bench::CorpusMessage &M,
                                   const char *Format, va_list List) {
  switch (Which) {
    case SNPRINTF: return vsnprintf(Buffer, BUFFER_CHARS, Format, List);
    case STB: return stbsp_vsnprintf(Buffer, BUFFER_CHARS, Format, List);
    case ENGINE32:
      return int(FormatCore(Buffer, BUFFER_CHARS, M.ModeFlags, M.EngineFormat.data(), List));
    default: return NullCall(Buffer, BUFFER_CHARS, Format, List);
  }
}

std::string Hex(const char *Text) {
  std::string S;
  char Two[3];
  for (const char *P = Text; *P != 0; ++P) {
    snprintf(Two, sizeof Two, "%02x", unsigned(uint8_t(*P)));
    S += Two;
  }
  return S;
}

bool ParseNumber(const char *Text, uint64_t *Value) {
  char *End = nullptr;
  if (Text == nullptr || *Text < '0' || *Text > '9') return false;
  *Value = strtoull(Text, &End, 0);
  return *End == 0;
}

}  // namespace

int main(int argc, char **argv) {
  uint64_t Seed = 1;
  uint64_t Count = 3000;
  for (int I = 1; I < argc; ++I) {
    std::string A = argv[I];
    if (A == "-h" || A == "--help") {
      printf(
          "usage: %s [--seed N] [--count N]\n"
          "Formats the fixed sets and Count generated messages (seed N) with each peer;\n"
          "run under valgrind --tool=callgrind --collect-atstart=no to count them.\n",
          argv[0]);
      return 0;
    }
    uint64_t *Target = A == "--seed" ? &Seed : A == "--count" ? &Count : nullptr;
    if (Target == nullptr || I + 1 >= argc || !ParseNumber(argv[I + 1], Target) || Count > 100000) {
      fprintf(stderr, "%s: expected --seed N or --count N (at most 100000), got \"%s\"\n", argv[0],
              A.c_str());
      return 2;
    }
    ++I;
  }
  std::vector<bench::CorpusMessage> All = bench::FixedMessages();
  std::vector<bench::CorpusMessage> Generated = bench::GenerateMessages(Seed, uint32_t(Count));
  All.insert(All.end(), Generated.begin(), Generated.end());

  for (const bench::CorpusMessage &M : All) {
    for (int C = 0; C < CONTENDERS; ++C) {
      Contender Which = Contender(C);
      const bench::PeerCall &Peer = Which == STB ? M.Stb : M.C;
      const std::vector<bench::CallArg> &Args = Which == ENGINE32 ? M.EngineArgs : Peer.Args;
      ArgumentBlock Block(Args);
      char Buffer[BUFFER_CHARS];
      // Once outside the count (lazy binding, first touches), then counted.
      Call(Which, Buffer, M, Peer.Format.c_str(), Block.List());
      CALLGRIND_ZERO_STATS;
      CALLGRIND_TOGGLE_COLLECT;
      int Length = Call(Which, Buffer, M, Peer.Format.c_str(), Block.List());
      CALLGRIND_TOGGLE_COLLECT;
      std::string Name = std::string(NAMES[C]) + "/" + M.Set + "/" + M.Name;
      CALLGRIND_DUMP_STATS_AT(Name.c_str());
      if (Which == NONE) continue;
      printf("text\t%s\t%s\t%s\t%d\t%s\n", NAMES[C], M.Set.c_str(), M.Name.c_str(), Length,
             Hex(Buffer).c_str());
    }
  }
  return 0;
}
