// The trail reader on what every power cut leaves. powerloss_dump (IA-32,
// the module on the simulated platform) writes the dumps and says which
// record each slot holds; here the reader decodes them: it must never throw
// on them, must show every intact record as it was written, must flag the
// slots it cannot trust where the registers allow it, and the results make
// the fault-injection table of docs/RELIABILITY.md (written to
// PT_POWERLOSS_TABLE).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/common/file_io.h"
#include "tools/trail/decode.h"
#include "tools/trail/names.h"

namespace {

namespace fs = std::filesystem;
using namespace pulsetrail;

std::vector<std::string> Split(const std::string &Line, char Sep) {
  std::vector<std::string> Out;
  std::stringstream S(Line);
  for (std::string Field; std::getline(S, Field, Sep);) Out.push_back(Field);
  return Out;
}

struct CutRow {
  std::string Scenario;
  int Cut = 0;
  std::string LastWrite;
  std::string NextFile;
  std::vector<std::string> Archived;  // classes, oldest first
};

struct ScenarioInfo {
  std::string Name, Summary;
  int Writes = 0;
};

struct Manifest {
  fs::path Dir;
  std::map<std::string, std::string> Guids;  // label -> GUID text
  std::vector<ScenarioInfo> Scenarios;
  std::vector<CutRow> Cuts;
};

// Removes the dump folder when the program ends.
struct Scratch {
  fs::path Dir;
  ~Scratch() {
    std::error_code Ec;
    fs::remove_all(Dir, Ec);
  }
};

const Manifest &Dumps() {
  static Scratch Folder;
  static const Manifest M = [] {
    Manifest M;
    M.Dir = fs::temp_directory_path() / ("pulsetrail-powerloss-" + std::to_string(::getpid()));
    fs::create_directories(M.Dir);
    Folder.Dir = M.Dir;
    const std::string Command = std::string(PT_POWERLOSS_DUMP) + " " + M.Dir.string();
    const int Status = std::system(Command.c_str());
    if (Status != 0) throw std::runtime_error(Command + " failed");
    std::ifstream In(M.Dir / "manifest.tsv");
    for (std::string Line; std::getline(In, Line);) {
      const auto F = Split(Line, '\t');
      if (F[0] == "record") {
        M.Guids[F[1]] = F[2];
      } else if (F[0] == "scenario") {
        M.Scenarios.push_back({F[1], F[2], std::stoi(F[3])});
      } else if (F[0] == "cut") {
        CutRow R{F[1], std::stoi(F[2]), F[3], F[4], {}};
        if (F[5] != "-") R.Archived = Split(F[5], ';');
        M.Cuts.push_back(R);
      }
    }
    return M;
  }();
  return M;
}

NameTable Names(const Manifest &M) {
  NameTable T;
  for (const auto &[Label, Guid] : M.Guids) {
    if (Guid != "-" && Label != "B0") AddModuleName(T, Guid, Label, "powerloss");
  }
  return T;
}

std::string FlagWords(uint32_t Flags) {
  std::string Out;
  for (const std::string &W : TrailRecordFlagNames(Flags)) Out += (Out.empty() ? "" : ", ") + W;
  return Out;
}

// What the reader says of one archived slot: the name its fingerprint gives
// (or none) and its flags.
std::string ReaderView(const TrailRecord &R, const NameTable &T) {
  const auto &Modules = LookupNames(T, R.Fingerprint);
  std::string Name = Modules.empty() ? "names no module" : "named " + Modules.front().Name;
  const std::string Flags = FlagWords(R.Flags);
  return Flags.empty() ? Name : Name + "; flagged " + Flags;
}

TEST(PowerCutDumps, EveryDumpDecodes) {
  const Manifest &M = Dumps();
  ASSERT_FALSE(M.Cuts.empty());
  for (const auto &Entry : fs::directory_iterator(M.Dir)) {
    if (Entry.path().extension() != ".bin") continue;
    const std::vector<uint8_t> Bytes = ReadFile(Entry.path().string());
    EXPECT_NO_THROW({
      const TrailReport Report = DecodeTrail(Bytes, Entry.path().string());
      (void)FormatTrailText(Report, nullptr, Entry.path().string());
      (void)TrailJson(Report, nullptr, Entry.path().string()).dump();
    }) << Entry.path();
  }
}

// Intact records read back exactly (named, no flags); a cleared slot that a
// cut left counted is flagged; a mixed record is shown as it is.
TEST(PowerCutDumps, ReaderShowsIntactRecordsAndFlagsClearedOnes) {
  const Manifest &M = Dumps();
  const NameTable T = Names(M);
  for (const CutRow &C : M.Cuts) {
    SCOPED_TRACE(C.Scenario + " cut after " + std::to_string(C.Cut) + " writes");
    const TrailReport Report = DecodeTrail(ReadFile((M.Dir / C.NextFile).string()), C.NextFile);
    EXPECT_TRUE(Report.Initialised);
    ASSERT_EQ(Report.Archived.size(), C.Archived.size());
    for (size_t I = 0; I < C.Archived.size(); ++I) {
      const std::string &Class = C.Archived[I];
      const TrailRecord &R = Report.Archived[I];
      if (Class == "Z") {
        EXPECT_NE(R.Flags & TRAIL_RECORD_BAD_MONTH, 0u) << "slot " << R.Slot;
        EXPECT_NE(R.Flags & TRAIL_RECORD_BAD_DAY, 0u) << "slot " << R.Slot;
      } else if (Class.rfind("mixed", 0) != 0) {
        const std::string Label = Class == "B0" ? "B" : Class;
        const auto &Modules = LookupNames(T, R.Fingerprint);
        ASSERT_EQ(Modules.size(), 1u) << Class;
        EXPECT_EQ(Modules.front().Name, Label);
        EXPECT_EQ(R.Flags, 0u) << Class;
      }
    }
  }
}

// The fault-injection table: consecutive cut points with the same outcome
// share a row. Written to the build folder, and the copy the reliability
// page carries must be the same, so that the page says what the code does.
TEST(PowerCutDumps, WritesTheTable) {
  const Manifest &M = Dumps();
  const NameTable T = Names(M);
  std::ostringstream Out;
  for (const ScenarioInfo &S : M.Scenarios) {
    Out << "\n#### " << S.Summary << ": " << S.Writes << " CMOS writes\n\n"
        << "| Writes landed | Last write landed | Archived boots after the next boot, oldest first "
           "| "
           "What the reader shows of them |\n|---|---|---|---|\n";
    struct Group {
      int First, Last;
      std::string FirstWrite, LastWrite, Archived, Reader;
    };
    std::vector<Group> Groups;
    for (const CutRow &C : M.Cuts) {
      if (C.Scenario != S.Name) continue;
      const TrailReport Report = DecodeTrail(ReadFile((M.Dir / C.NextFile).string()), C.NextFile);
      std::string Archived, Reader;
      for (size_t I = 0; I < C.Archived.size(); ++I) {
        Archived += (I ? " · " : "") + C.Archived[I];
        Reader += (I ? " · " : "") + ReaderView(Report.Archived[I], T);
      }
      if (Archived.empty()) Archived = Reader = "none";
      if (!Groups.empty() && Groups.back().Archived == Archived && Groups.back().Reader == Reader) {
        Groups.back().Last = C.Cut;
        Groups.back().LastWrite = C.LastWrite;
      } else {
        Groups.push_back({C.Cut, C.Cut, C.LastWrite, C.LastWrite, Archived, Reader});
      }
    }
    for (const Group &G : Groups) {
      const std::string Range = G.First == G.Last
                                    ? std::to_string(G.First)
                                    : std::to_string(G.First) + "–" + std::to_string(G.Last);
      const std::string Write =
          G.First == G.Last ? G.LastWrite : G.FirstWrite + " … " + G.LastWrite;
      Out << "| " << Range << " | " << Write << " | " << G.Archived << " | " << G.Reader << " |\n";
    }
  }
  const std::string Table = Out.str();
  std::ofstream(PT_POWERLOSS_TABLE) << Table;
  std::ifstream PageFile(PT_RELIABILITY_PAGE);
  const std::string Page((std::istreambuf_iterator<char>(PageFile)),
                         std::istreambuf_iterator<char>());
  ASSERT_FALSE(Page.empty()) << PT_RELIABILITY_PAGE;
  EXPECT_NE(Page.find(Table), std::string::npos)
      << "the power-cut tables of " << PT_RELIABILITY_PAGE << " are not the ones the cuts give; "
      << "paste " << PT_POWERLOSS_TABLE << " in their place";
}

}  // namespace
