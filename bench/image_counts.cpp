// The engine as the image ships it: each message of the measured sets
// (bench/corpus.h) formatted by the image's own FormatVariadic on the
// emulated platform, with a 256-character buffer as the debug channel's.
// Prints per message its set, name, category, the instructions from the
// call to its return, the peak stack, the count returned and the text.
// With --profile FILE, also writes how often each instruction address of
// the image ran over all the messages (address and count, hottest first),
// to see where the engine's instructions go.
// --only NAME measures only the messages of that name.
//   pulsetrail_image_counts FIRMWARE_VOLUME [--seed N] [--count N] [--profile FILE]
//                           [--only NAME]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "bench/corpus.h"
#include "tools/emulate/calls.h"
#include "tools/emulate/image_file.h"

namespace {

using pulsetrail::emu::Arg;

std::vector<Arg> ToArgs(const std::vector<bench::CallArg> &Args) {
  std::vector<Arg> Out;
  for (const bench::CallArg &A : Args) {
    switch (A.What) {
      case bench::CallArg::Kind::Word: Out.push_back(Arg::Word(uint32_t(A.Value))); break;
      case bench::CallArg::Kind::Quad: Out.push_back(Arg::Quad(A.Value)); break;
      case bench::CallArg::Kind::Pointer: Out.push_back(Arg::Blob(A.Bytes)); break;
      case bench::CallArg::Kind::Null: Out.push_back(Arg::Null()); break;
    }
  }
  return Out;
}

std::string Hex(const std::vector<uint8_t> &Text) {
  std::string S;
  char Two[3];
  for (uint8_t Byte : Text) {
    snprintf(Two, sizeof Two, "%02x", unsigned(Byte));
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
  std::string Volume;
  std::string Profile;
  std::string Only;
  for (int I = 1; I < argc; ++I) {
    std::string A = argv[I];
    if (A == "-h" || A == "--help") {
      printf(
          "usage: %s FIRMWARE_VOLUME [--seed N] [--count N] [--profile FILE] [--only NAME]\n"
          "Formats the fixed sets and Count generated messages (seed N) with the image's\n"
          "own FormatVariadic under the emulator and prints the instructions of each;\n"
          "--profile FILE writes how often each instruction address ran; --only NAME\n"
          "measures only the messages of that name.\n",
          argv[0]);
      return 0;
    }
    if (A == "--profile" || A == "--only") {
      if (I + 1 >= argc) {
        fprintf(stderr, "%s: %s takes a %s\n", argv[0], A.c_str(),
                A == "--only" ? "message name" : "file name");
        return 2;
      }
      (A == "--only" ? Only : Profile) = argv[++I];
    } else if (A == "--seed" || A == "--count") {
      uint64_t *Target = A == "--seed" ? &Seed : &Count;
      if (I + 1 >= argc || !ParseNumber(argv[I + 1], Target) || Count > 100000) {
        fprintf(stderr, "%s: %s takes a number (--count at most 100000)\n", argv[0], A.c_str());
        return 2;
      }
      ++I;
    } else if (A.empty() || A[0] == '-' || !Volume.empty()) {
      fprintf(stderr, "%s: unexpected argument \"%s\" (see --help)\n", argv[0], A.c_str());
      return 2;
    } else {
      Volume = A;
    }
  }
  if (Volume.empty()) {
    fprintf(stderr, "%s: no firmware volume given (see --help)\n", argv[0]);
    return 2;
  }
  try {
    pulsetrail::emu::LoadedImage Image = pulsetrail::emu::LoadImageFile(Volume);
    auto Machine = pulsetrail::emu::MakeMachine(Image, {});
    std::map<uint32_t, uint64_t> Hits;
    if (!Profile.empty()) {
      Machine->SetCodeObserver([&Hits](uint32_t Address) {
        ++Hits[Address];
        return true;
      });
    }
    std::vector<bench::CorpusMessage> All = bench::FixedMessages();
    std::vector<bench::CorpusMessage> Generated = bench::GenerateMessages(Seed, uint32_t(Count));
    All.insert(All.end(), Generated.begin(), Generated.end());
    int Failures = 0;
    for (const bench::CorpusMessage &M : All) {
      if (!Only.empty() && M.Name != Only) {
        continue;
      }
      pulsetrail::emu::FormatOutcome O = pulsetrail::emu::CallFormatVariadic(
          *Machine, 256, M.ModeFlags, M.EngineFormat, ToArgs(M.EngineArgs));
      if (O.Call.Failure || !O.Terminated || !O.GuardsIntact) {
        fprintf(stderr, "%s/%s \"%s\": %s\n", M.Set.c_str(), M.Name.c_str(),
                bench::PrintableFormat(M).c_str(),
                O.Call.Failure  ? O.Call.Failure->What.c_str()
                : !O.Terminated ? "no terminator"
                                : "wrote past the buffer");
        ++Failures;
        continue;
      }
      printf("image\t%s\t%s\t%s\t%llu\t%u\t%u\t%s\t%s\n", M.Set.c_str(), M.Name.c_str(),
             M.Category.c_str(), (unsigned long long)O.Call.Instructions, O.Call.PeakStack, O.Count,
             Hex(O.Text).c_str(), bench::PrintableFormat(M).c_str());
    }
    if (!Profile.empty()) {
      FILE *F = fopen(Profile.c_str(), "w");
      if (F == nullptr) {
        fprintf(stderr, "%s: cannot write %s\n", argv[0], Profile.c_str());
        return 1;
      }
      std::vector<std::pair<uint32_t, uint64_t>> Sorted(Hits.begin(), Hits.end());
      std::stable_sort(Sorted.begin(), Sorted.end(),
                       [](const auto &L, const auto &R) { return L.second > R.second; });
      for (const auto &[Address, Count] : Sorted) {
        fprintf(F, "%08x\t%llu\n", Address, (unsigned long long)Count);
      }
      fclose(F);
    }
    return Failures == 0 ? 0 : 1;
  } catch (const std::exception &E) {
    fprintf(stderr, "%s: %s\n", argv[0], E.what());
    return 1;
  }
}
