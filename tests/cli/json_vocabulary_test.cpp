// One vocabulary across the subcommands' JSON, for the same image: one key
// per concept with the same value everywhere, addresses and register values
// as 0x strings, counts and sizes as numbers, a schema version at the top,
// and an error object on stdout when a --json run fails.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

struct Outcome {
  int Status = -1;
  std::string Out;
};

// The program with Args (each quoted for the shell), stdout captured,
// stderr dropped.
Outcome Program(const std::vector<std::string> &Args) {
  std::string Command = PT_PULSETRAIL_BINARY;
  for (const std::string &A : Args) Command += " '" + A + "'";
  Command += " 2>/dev/null";
  Outcome R;
  std::FILE *P = ::popen(Command.c_str(), "r");
  char Buffer[4096];
  for (size_t N; (N = std::fread(Buffer, 1, sizeof Buffer, P)) > 0;) R.Out.append(Buffer, N);
  int Wait = ::pclose(P);
  R.Status = WIFEXITED(Wait) ? WEXITSTATUS(Wait) : -1;
  return R;
}

json JsonOf(const std::vector<std::string> &Args) {
  Outcome R = Program(Args);
  EXPECT_EQ(R.Status, 0) << R.Out;
  return json::parse(R.Out);
}

// Every value under Key anywhere in J, with the path it was found at.
void Collect(const json &J, const std::string &Path,
             std::multimap<std::string, std::pair<std::string, json>> &Out) {
  if (J.is_object()) {
    for (auto It = J.begin(); It != J.end(); ++It) {
      Out.insert({It.key(), {Path + "." + It.key(), It.value()}});
      Collect(It.value(), Path + "." + It.key(), Out);
    }
  } else if (J.is_array()) {
    for (size_t I = 0; I < J.size(); ++I) Collect(J[I], Path + "[" + std::to_string(I) + "]", Out);
  }
}

class JsonVocabulary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Scratch = fs::temp_directory_path() / ("pt-json-vocabulary-" + std::to_string(::getpid()));
    fs::create_directories(Scratch);
    const std::string Firmware = PT_FIRMWARE_DIR;
    const std::string Cmos = (Scratch / "cmos.bin").string();
    const std::string Board = (Scratch / "board.bin").string();
    ASSERT_EQ(Program({"emulate", Firmware + "/pulsetrail.fv", "--cmos", Cmos}).Status, 0);
    ASSERT_EQ(std::system((std::string(PT_WRITE_BOARD) + " " + Board).c_str()), 0);
    Outputs = {
        {"pack",
         JsonOf({"pack", Firmware + "/pulsetrail.efi", "--te", (Scratch / "p.te").string(), "--ffs",
                 (Scratch / "p.ffs").string(), "--fv-out", (Scratch / "p.fv").string(), "--json"})},
        {"inspect te", JsonOf({"inspect", Firmware + "/pulsetrail.te", "--json"})},
        {"inspect ffs", JsonOf({"inspect", Firmware + "/pulsetrail.ffs", "--json"})},
        {"inspect fv", JsonOf({"inspect", Firmware + "/pulsetrail.fv", "--json"})},
        {"inspect pe32", JsonOf({"inspect", Firmware + "/pulsetrail.efi", "--json"})},
        {"emulate", JsonOf({"emulate", Firmware + "/pulsetrail.fv", "--mode", "s3", "--cmos", Cmos,
                            "--json"})},
        {"trail", JsonOf({"trail", Cmos, "--fv", Firmware + "/pulsetrail.fv", "--json"})},
        {"emulate --dispatch",
         JsonOf({"emulate", "--dispatch", Firmware + "/pulsetrail.fv", "--json"})},
        {"insert", JsonOf({"insert", Board, Firmware + "/pulsetrail.ffs", "-o",
                           (Scratch / "inserted.bin").string(), "--json"})},
        {"inspect flash", JsonOf({"inspect", (Scratch / "inserted.bin").string(), "--json"})},
    };
  }
  static void TearDownTestSuite() { fs::remove_all(Scratch); }

  static inline fs::path Scratch;
  static inline std::map<std::string, json> Outputs;
};

// One key per concept: the names other commands once used are gone, and
// where a command has the concept, it has it under that key with the value
// the others give.
TEST_F(JsonVocabulary, OneKeyPerConceptWithOneValue) {
  const struct {
    const char *Key;
    std::set<std::string> FormerNames;
    std::set<std::string> HaveIt;  // commands that describe it (of this image)
  } Concepts[] = {
      {"te_header_address",
       {"runs_in_place_at", "te_address", "header_address"},
       {"pack", "inspect te", "inspect ffs", "inspect fv", "emulate"}},
      {"entry_address", {"entry"}, {"pack", "inspect te", "inspect ffs", "emulate"}},
      {"image_base", {"base"}, {"pack", "inspect te", "inspect ffs", "emulate"}},
      {"path",
       {"input", "file", "image"},
       {"pack", "inspect te", "inspect ffs", "inspect fv", "inspect pe32", "emulate",
        "emulate --dispatch", "insert", "inspect flash"}},
      {"mapped_at", {"base", "flash_base"}, {"inspect fv", "emulate --dispatch"}},
  };
  for (const auto &C : Concepts) {
    SCOPED_TRACE(C.Key);
    std::set<std::string> Values;
    for (const auto &[Command, J] : Outputs) {
      std::multimap<std::string, std::pair<std::string, json>> Keys;
      Collect(J, Command, Keys);
      // A former name may stay as the name of an object ("image": {...}),
      // never for the value itself.
      for (const std::string &Former : C.FormerNames) {
        auto [From, To] = Keys.equal_range(Former);
        for (auto It = From; It != To; ++It) {
          EXPECT_TRUE(It->second.second.is_object())
              << It->second.first << " still says " << Former;
        }
      }
      if (C.HaveIt.count(Command) == 0) continue;
      EXPECT_GT(Keys.count(C.Key), 0u) << Command << " lacks " << C.Key;
      // The image's own addresses agree across commands (the PE32 as linked
      // and the files pack wrote elsewhere are other things).
      if (std::string(C.Key) != "path") {
        auto [From, To] = Keys.equal_range(C.Key);
        for (auto It = From; It != To; ++It) Values.insert(It->second.second.dump());
      }
    }
    if (std::string(C.Key) != "path") {
      EXPECT_EQ(Values.size(), 1u) << ::testing::PrintToString(Values);
    }
  }
}

// The forms: the schema version as the first key, addresses as eight hex digits,
// register and field values as hex, counts and sizes as numbers.
TEST_F(JsonVocabulary, AddressesAndValuesAreHexStringsCountsAreNumbers) {
  const std::regex ADDRESS("^0x[0-9A-F]{8}$"), VALUE("^0x[0-9A-F]+$");
  const std::set<std::string> Addresses = {
      "te_header_address", "entry_address", "image_base",     "address",      "eip",
      "mapped_at",         "file_address",  "volume_address", "image_address"};
  const std::set<std::string> Values = {"rva",         "entry_rva",    "offset",
                                        "te_offset",   "ffs_offset",   "characteristics",
                                        "machine",     "boot_mode",    "boot_mode_status",
                                        "status",      "value",        "registers_written",
                                        "extra",       "init_flag",    "time_registers",
                                        "file_offset", "volume_offset"};
  const std::set<std::string> Numbers = {"size",       "count",  "file_size", "instructions",
                                         "hold_ticks", "tick",   "slot",      "month",
                                         "day",        "hour",   "minute",    "relocations",
                                         "peak_stack", "length", "file_size", "pad_bytes"};
  for (const auto &[Command, J] : Outputs) {
    SCOPED_TRACE(Command);
    ASSERT_FALSE(J.empty());
    EXPECT_EQ(J.begin().key(), "schema_version");
    EXPECT_EQ(J.value("schema_version", 0), 2);
    std::multimap<std::string, std::pair<std::string, json>> Keys;
    Collect(J, Command, Keys);
    for (const auto &[Key, Found] : Keys) {
      const auto &[Path, V] = Found;
      std::vector<json> Items =
          V.is_array() ? std::vector<json>(V.begin(), V.end()) : std::vector<json>{V};
      for (const json &Item : Items) {
        if (Addresses.count(Key) != 0 && !Item.is_object()) {
          EXPECT_TRUE(Item.is_string() && std::regex_match(Item.get<std::string>(), ADDRESS))
              << Path << " = " << Item;
        } else if (Values.count(Key) != 0) {
          EXPECT_TRUE(Item.is_string() && std::regex_match(Item.get<std::string>(), VALUE))
              << Path << " = " << Item;
        } else if (Numbers.count(Key) != 0) {
          EXPECT_TRUE(Item.is_number()) << Path << " = " << Item;
        }
      }
    }
  }
}

// A --json run that fails still gives scripts JSON: the error object on
// stdout, with the exit status of its class.
TEST_F(JsonVocabulary, ErrorsInJsonModeAreObjectsOnStdout) {
  const struct {
    std::vector<std::string> Args;
    int Status;
  } Cases[] = {
      {{"inspect", "--json", (Scratch / "missing.bin").string()}, 1},
      {{"trail", "--json"}, 2},
      {{"emulate", "--json", "--bogus"}, 2},
      {{"emulate", "--json", "--mode", "s3", "--rtc", "2027-02-30 10:00"}, 2},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Args[0] + " " + C.Args.back());
    Outcome R = Program(C.Args);
    EXPECT_EQ(R.Status, C.Status);
    json J = json::parse(R.Out);
    EXPECT_EQ(J.begin().key(), "schema_version");
    EXPECT_EQ(J["schema_version"], 2);
    EXPECT_EQ(J["exit_status"], C.Status);
    EXPECT_EQ(J["error_kind"], C.Status == 2 ? "usage" : "failed");
    EXPECT_FALSE(J["error"].get<std::string>().empty());
  }
}

}  // namespace
