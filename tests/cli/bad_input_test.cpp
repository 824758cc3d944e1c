// Bad input to the `pulsetrail` program, run as a user runs it: unknown
// options, missing files, directories, unreadable files, empty files. Every
// row must end with a non-zero exit status (never a signal), say what went
// wrong on standard error, name what it is about, and leave no output file
// behind.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/run_tool.h"

namespace {

namespace fs = std::filesystem;

using namespace cli;

// Inputs the rows refer to by name; each is made fresh in a scratch folder.
struct Inputs {
  // Scratch folder of one test. Everything the test creates lies below it, so removing it cleans
  // up.
  fs::path Root;
  // Out is only a path: neither the file nor its folder is created here.
  fs::path Missing, Directory, Unreadable, Empty, Cmos, Out;
  fs::path Te, Efi, MaplessFv;  // the build's image, and its volume copied without the map
  // False when the file could be opened in spite of its mode, as happens for root.
  bool UnreadableIsUnreadable = false;
};

// Builds the inputs anew for the running test, so no test sees what another left. It must be
// called from inside a test, because the folder is named after the current one. The caller removes
// Root when it is done.
Inputs MakeInputs() {
  Inputs I;
  std::string Test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // The name of a parameterised test holds a slash, as in FailsWithAClearMessage/pack_empty, which
  // would otherwise add a folder level to the path.
  std::replace(Test.begin(), Test.end(), '/', '-');
  I.Root =
      fs::temp_directory_path() / ("pulsetrail-cli-" + std::to_string(::getpid()) + "-" + Test);
  // A process id can come round again, so a folder left by an earlier run that was cut short may
  // be in the way.
  fs::remove_all(I.Root);
  // Creates Root as well, as the parent. The folder has a file's name, so only opening or reading
  // it shows what it is.
  fs::create_directories(I.Root / "folder.bin");
  I.Missing = I.Root / "no-such-file.bin";
  I.Directory = I.Root / "folder.bin";
  I.Empty = I.Root / "empty.bin";
  // Opening for output and closing at once leaves a file of zero bytes.
  std::ofstream(I.Empty).close();
  I.Unreadable = I.Root / "unreadable.bin";
  // Filled with as many bytes as a CMOS dump and only then closed to reading, so its mode is what
  // stands in the way and not its length.
  std::ofstream(I.Unreadable, std::ios::binary) << std::string(256, '\0');
  ::chmod(I.Unreadable.c_str(), 0);
  // Tries the open instead of asking for the user id, so the answer holds for whatever lets this
  // process past the mode bits.
  std::FILE *F = std::fopen(I.Unreadable.c_str(), "rb");
  I.UnreadableIsUnreadable = F == nullptr;
  if (F) std::fclose(F);
  I.Cmos = I.Root / "cmos.bin";
  // A full bank of 256 registers. The Positional test relies on `trail` accepting it, and other
  // rows use it as a file that exists and can be read but is no volume, image or PEIM.
  std::string Bank(256, '\0');
  Bank[0x98] = 1;
  std::ofstream(I.Cmos, std::ios::binary) << Bank;
  // A program that creates missing folders on its own would be caught too, because the test looks
  // for the folder and not just the file.
  I.Out = I.Root / "out" / "written.bin";  // a folder that does not exist
  I.Te = fs::path(PT_FIRMWARE_DIR) / "pulsetrail.te";
  I.Efi = fs::path(PT_FIRMWARE_DIR) / "pulsetrail.efi";
  I.MaplessFv = I.Root / "mapless.fv";
  // Only the volume is copied. Its link map stays in the firmware folder, which is what
  // emulate_without_map needs.
  fs::copy_file(fs::path(PT_FIRMWARE_DIR) / "pulsetrail.fv", I.MaplessFv);
  return I;
}

// A row: the arguments, with @name standing for an input, and the text
// standard error must contain (@name again allowed).
struct Row {
  // Becomes the last part of the test's name, so it must be unique among the rows and hold only
  // letters, digits and underscores.
  const char *Label;
  // What follows the program's name on the command line, one element per argument. An empty string
  // is passed on as an empty argument, which pack_base_empty depends on.
  std::vector<std::string> Args;
  // Plain text to be found anywhere in standard error, not a pattern.
  std::string Mentions;
  // Rows with false are still held to their status and their text, just not to the shape of the
  // message.
  bool OneLine;    // exactly one line, "pulsetrail: ..."
  // Rows may leave this out, as several of the insert and remove rows do, and then expect 1.
  int Status = 1;  // 1: the work failed; 2: bad usage
};

// GoogleTest finds this by argument-dependent lookup and prints the label for a failing row;
// without it the row would appear as raw bytes.
void PrintTo(const Row &R, std::ostream *Os) { *Os << R.Label; }

// Replaces every placeholder in S with the path it stands for. Text around it stays, so "@out:
// cannot write" becomes the path followed by the rest of the message.
std::string Expand(const std::string &S, const Inputs &I) {
  // No name may be the beginning of another: next to "@te", a new "@text" would turn into the TE
  // path followed by "xt".
  const std::pair<const char *, const fs::path *> Names[] = {
      {"@missing", &I.Missing}, {"@dir", &I.Directory}, {"@unreadable", &I.Unreadable},
      {"@empty", &I.Empty},     {"@cmos", &I.Cmos},     {"@out", &I.Out},
      {"@te", &I.Te},           {"@efi", &I.Efi},       {"@maplessfv", &I.MaplessFv},
  };
  std::string R = S;
  for (const auto &[Name, Path] : Names) {
    // The search starts from the front again after each replacement, so it ends only because a
    // path does not contain its own placeholder.
    for (size_t At; (At = R.find(Name)) != std::string::npos;)
      R.replace(At, std::strlen(Name), Path->string());
  }
  return R;
}

// Looks at the arguments as written in the row, so it has to be given the row and not the expanded
// list, where the placeholders are gone.
bool Uses(const Row &R, const char *Name) {
  for (const std::string &A : R.Args) {
    if (A.find(Name) != std::string::npos) return true;
  }
  return false;
}

class BadInput : public ::testing::TestWithParam<Row> {};

TEST_P(BadInput, FailsWithAClearMessage) {
  const Row &R = GetParam();
  const Inputs I = MakeInputs();
  // Root reads a file of mode 000 anyway: those rows then run the program
  // as nobody, for whom the file really is unreadable.
  const bool AsNobody = Uses(R, "@unreadable") && !I.UnreadableIsUnreadable;
  std::vector<std::string> Args;
  for (const std::string &A : R.Args) Args.push_back(Expand(A, I));
  const Outcome O = RunTool(Args, I.Root, AsNobody);
  // This status comes from the attempt to switch user and says nothing about the row, so it is
  // sorted out before any expectation. GTEST_SKIP leaves the test at once, hence the removal of
  // the folder ahead of it.
  if (AsNobody && O.Exited && O.Status == CANNOT_RUN_AS_NOBODY) {
    fs::remove_all(I.Root);
    GTEST_SKIP() << "running as root, and the program cannot run as nobody here (no such user, "
                    "or the checkout lies in a folder closed to other users)";
  }
  // Expanded like the arguments, so a row that mentions @missing demands the very path the program
  // was given.
  const std::string Mentions = Expand(R.Mentions, I);

  // When the program did not exit by itself, Status holds the signal number instead of an exit
  // status.
  EXPECT_TRUE(O.Exited) << "killed by signal " << O.Status << "\n" << O.Err;
  EXPECT_EQ(O.Status, R.Status) << O.Err;
  EXPECT_NE(O.Err.find(Mentions), std::string::npos)
      << "stderr does not mention " << Mentions << ":\n"
      << O.Err;
  if (R.OneLine) {
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the message begins with the prefix.
    EXPECT_EQ(O.Err.rfind("pulsetrail: ", 0), 0u) << O.Err;
    // Exactly one newline: the message has to end its line, and no usage text or second message
    // may follow it.
    EXPECT_EQ(std::count(O.Err.begin(), O.Err.end(), '\n'), 1) << O.Err;
  }
  // Traces of a crash or an uncaught exception. The status alone does not rule them out: a
  // sanitizer report, for one, can end a program with status 1, just what many rows expect.
  for (const char *Bad : {"terminate called", "Segmentation", "Sanitizer", "Aborted", "what():"}) {
    EXPECT_EQ(O.Err.find(Bad), std::string::npos) << O.Err;
  }
  // Checked for every row, including those that name no output.
  EXPECT_FALSE(fs::exists(I.Out.parent_path())) << "an output was written";
  fs::permissions(I.Unreadable, fs::perms::owner_all);
  fs::remove_all(I.Root);
}

const Row Rows[] = {
    // The command line itself.
    {"no_subcommand", {}, "give a command", true, 2},
    {"unknown_subcommand", {"frobnicate"}, "frobnicate", false, 2},
    {"unknown_option", {"--bogus"}, "--bogus", false, 2},
    // A mistyped command or option is named with the one it is close to.
    {"mistyped_subcommand", {"emulat"}, "emulat: no such command; did you mean emulate?", false, 2},
    {"mistyped_option",
     {"emulate", "--mod", "s3"},
     "emulate --mod: no such option; did you mean --mode?",
     false,
     2},
    {"mistyped_long_option", {"trail", "--nmaes", "@cmos"}, "did you mean --names?", false, 2},
    {"option_like_none", {"emulate", "--bogus"}, "emulate --bogus: no such option\n", false, 2},
    {"trail_unknown_option", {"trail", "--cmos", "@cmos", "--bogus"}, "--bogus", false, 2},
    {"inspect_unknown_option", {"inspect", "--bogus", "@cmos"}, "--bogus", false, 2},
    {"pack_unknown_option", {"pack", "--bogus", "@cmos"}, "--bogus", false, 2},
    {"trail_cmos_without_file", {"trail", "--cmos"}, "--cmos", false, 2},
    {"trail_neither_source", {"trail"}, "DUMP", true, 2},
    {"inspect_without_file", {"inspect"}, "missing FILE", false, 2},
    {"pack_without_input", {"pack"}, "missing PE32", false, 2},

    // The CMOS dump of `trail`.
    {"trail_cmos_missing", {"trail", "--cmos", "@missing"}, "@missing", true, 1},
    {"trail_cmos_directory", {"trail", "--cmos", "@dir"}, "@dir", true, 1},
    {"trail_cmos_unreadable", {"trail", "--cmos", "@unreadable"}, "@unreadable", true, 1},
    {"trail_cmos_empty", {"trail", "--cmos", "@empty"}, "@empty", true, 1},
    {"trail_cmos_empty_json", {"trail", "--json", "--cmos", "@empty"}, "@empty", true, 1},

    // The names file of `trail`, next to a good dump.
    {"trail_names_missing",
     {"trail", "--cmos", "@cmos", "--names", "@missing"},
     "@missing",
     true,
     1},
    {"trail_names_directory", {"trail", "--cmos", "@cmos", "--names", "@dir"}, "@dir", true, 1},
    {"trail_names_unreadable",
     {"trail", "--cmos", "@cmos", "--names", "@unreadable"},
     "@unreadable",
     true,
     1},

    // The volumes or FFS files `trail --fv` takes names from.
    {"trail_fv_missing", {"trail", "--cmos", "@cmos", "--fv", "@missing"}, "@missing", true, 1},
    {"trail_fv_directory", {"trail", "--cmos", "@cmos", "--fv", "@dir"}, "@dir", true, 1},
    {"trail_fv_unreadable",
     {"trail", "--cmos", "@cmos", "--fv", "@unreadable"},
     "@unreadable",
     true,
     1},
    {"trail_fv_empty", {"trail", "--cmos", "@cmos", "--fv", "@empty"}, "@empty", true, 1},
    {"trail_fv_not_a_volume", {"trail", "--cmos", "@cmos", "--fv", "@cmos"}, "@cmos", true, 1},

    // The file of `inspect`.
    {"inspect_missing", {"inspect", "@missing"}, "@missing", true, 1},
    {"inspect_directory", {"inspect", "@dir"}, "@dir", true, 1},
    {"inspect_unreadable", {"inspect", "@unreadable"}, "@unreadable", true, 1},
    {"inspect_empty", {"inspect", "@empty"}, "@empty", true, 1},
    {"inspect_empty_json", {"inspect", "--json", "@empty"}, "@empty", true, 1},

    // The input of `pack`; outputs would go to a folder that does not exist.
    {"pack_missing", {"pack", "@missing", "--te", "@out"}, "@missing", true, 1},
    {"pack_directory", {"pack", "@dir", "--te", "@out"}, "@dir", true, 1},
    {"pack_unreadable", {"pack", "@unreadable", "--te", "@out"}, "@unreadable", true, 1},
    {"pack_empty", {"pack", "@empty", "--te", "@out", "--ffs", "@out"}, "@empty", true, 1},
    {"pack_not_an_image", {"pack", "@cmos", "--te", "@out", "--ffs", "@out"}, "@cmos", true, 1},
    // Numbers are read strictly, and before the input is.
    {"pack_base_signed", {"pack", "@cmos", "--base", "-1", "--te", "@out"}, "--base -1", true, 2},
    {"pack_base_octal",
     {"pack", "@cmos", "--base", "037774000170", "--te", "@out"},
     "octal",
     true,
     2},
    // A dependency expression is compiled before the input is read.
    {"pack_depex_before",
     {"pack", "@efi", "--depex", "BEFORE 11111111-2222-3333-4444-555555555555", "--te", "@out"},
     "--depex: dependency expression \"BEFORE 11111111-2222-3333-4444-555555555555\": column 1: "
     "BEFORE belongs to DXE drivers' expressions",
     true,
     2},
    {"pack_depex_unclosed",
     {"pack", "@missing", "--depex", "(TRUE OR FALSE", "--te", "@out"},
     "column 15: expected \")\", found the end",
     true,
     2},
    {"pack_depex_unknown_name",
     {"pack", "@efi", "--depex", "MEMORY_PPI", "--te", "@out"},
     "\"MEMORY_PPI\" is not a PPI the tools know by name",
     true,
     2},
    {"pack_base_empty",
     {"pack", "@cmos", "--base", "", "--te", "@out"},
     "--base: the value is empty",
     true,
     2},

    // `emulate`: the image, the CMOS state it carries from run to run, the
    // picture it writes, and its own option values.
    {"emulate_unknown_option", {"emulate", "--bogus"}, "--bogus", false, 2},
    {"emulate_image_missing", {"emulate", "--image", "@missing"}, "@missing", true, 1},
    {"emulate_image_directory", {"emulate", "--image", "@dir"}, "@dir", true, 1},
    {"emulate_image_unreadable", {"emulate", "--image", "@unreadable"}, "@unreadable", true, 1},
    {"emulate_image_empty", {"emulate", "--image", "@empty"}, "@empty", true, 1},
    {"emulate_image_not_an_image", {"emulate", "--image", "@cmos"}, "@cmos", true, 1},
    {"emulate_cmos_directory", {"emulate", "--mode", "s3", "--cmos", "@dir"}, "@dir", true, 1},
    {"emulate_cmos_unreadable",
     {"emulate", "--mode", "s3", "--cmos", "@unreadable"},
     "@unreadable",
     true,
     1},
    {"emulate_cmos_empty", {"emulate", "--mode", "s3", "--cmos", "@empty"}, "@empty", true, 1},
    {"emulate_svg_into_missing_folder",
     {"emulate", "--mode", "s3", "--svg", "@out"},
     "@out",
     true,
     1},
    {"emulate_bad_mode", {"emulate", "--mode", "sleepy"}, "sleepy", true, 2},
    {"emulate_bad_rtc", {"emulate", "--mode", "s3", "--rtc", "noon"}, "noon", true, 2},
    {"emulate_bad_rtc_before_image",
     {"emulate", "--image", "@missing", "--mode", "s3", "--rtc", "noon"},
     "noon",
     true,
     2},
    {"emulate_bad_rtc_date",
     {"emulate", "--mode", "s3", "--rtc", "2027-02-29 10:00"},
     "2027-02 has days 1-28",
     true,
     2},
    {"emulate_image_twice",
     {"emulate", "@cmos", "--image", "@cmos"},
     "give the image once",
     true,
     2},
    {"help_unknown_command",
     {"help", "frobnicate"},
     "help frobnicate: there is no such command",
     true,
     2},
    // Messages that say what is wrong with what was given.
    {"emulate_base_below_zero",
     {"emulate", "--base", "0x78", "--mode", "s3"},
     "bytes below address 0: the header lies 0x",
     true,
     1},
    {"pack_base_past_4gib",
     {"pack", "@efi", "--base", "0xFFFFFF00", "--te", "@out"},
     "past the 4 GiB of the 32-bit address space; the highest header address that fits is",
     true,
     1},
    {"pack_given_a_te",
     {"pack", "@te", "--te", "@out"},
     "this is a TE image, already packed",
     true,
     1},
    {"pack_into_missing_folder",
     {"pack", "@efi", "--te", "@out"},
     "@out: cannot write: there is no folder",
     true,
     1},
    {"emulate_without_map", {"emulate", "@maplessfv"}, "no link map beside it", true, 1},
    {"emulate_base_with_space", {"emulate", "--base", " 0x100078"}, "no spaces", true, 2},
    {"emulate_file_of_no_image",
     {"emulate", "--image", "@cmos", "--file", "PulseTrail"},
     "@cmos",
     true,
     1},
    // A PEI phase (`emulate --dispatch`): its input and what only it takes.
    {"emulate_dispatch_not_a_volume",
     {"emulate", "--dispatch", "--image", "@cmos"},
     "@cmos",
     true,
     1},
    {"emulate_dispatch_empty", {"emulate", "--dispatch", "--image", "@empty"}, "@empty", true, 1},
    {"emulate_dispatch_with_base",
     {"emulate", "--dispatch", "--base", "0x100078"},
     "--base",
     true,
     2},
    {"emulate_dispatch_with_file", {"emulate", "--dispatch", "--file", "hello"}, "--file", true, 2},
    {"emulate_port_without_dispatch", {"emulate", "--port", "0x80=post"}, "--dispatch", true, 2},
    {"emulate_strict_without_dispatch", {"emulate", "--strict"}, "--dispatch", true, 2},
    {"emulate_volume_without_dispatch",
     {"emulate", "--volume", "1"},
     "--volume applies to a PEI phase: give --dispatch too",
     true,
     2},
    {"emulate_port_bad_role", {"emulate", "--dispatch", "--port", "0x80=beep"}, "beep", true, 2},
    {"emulate_port_on_the_cmos",
     {"emulate", "--dispatch", "--port", "0x72=log"},
     "0x70-0x73",
     true,
     2},
    {"emulate_ports_overlap",
     {"emulate", "--dispatch", "--port", "0x3F8=uart", "--port", "0x3FD=post"},
     "already",
     true,
     2},
    {"emulate_pci_without_dispatch", {"emulate", "--pci", "00:1F.0=log"}, "--dispatch", true, 2},
    {"emulate_pci_device_out_of_range",
     {"emulate", "--dispatch", "--pci", "00:20.0=log"},
     "the device is not 00-1F",
     true,
     2},
    {"emulate_pci_function_named_twice",
     {"emulate", "--dispatch", "--pci", "00:1F.0=log", "--pci", "0:1f.0=log"},
     "00:1F.0 is named twice",
     true,
     2},
    {"emulate_pci_space_missing",
     {"emulate", "--dispatch", "--pci", "00:1F.0=/nonexistent/lpc.bin"},
     "/nonexistent/lpc.bin",
     true,
     1},
    {"emulate_mmio_without_size",
     {"emulate", "--dispatch", "--mmio", "0x1000=ram"},
     "ADDRESS,SIZE",
     true,
     2},
    {"emulate_memory_without_dispatch",
     {"emulate", "--memory", "64M@0x100000"},
     "--dispatch",
     true,
     2},
    {"emulate_memory_without_address",
     {"emulate", "--dispatch", "--memory", "64M"},
     "SIZE@ADDRESS",
     true,
     2},
    {"emulate_memory_too_big",
     {"emulate", "--dispatch", "--memory", "2048M@0x100000"},
     "--memory SIZE",
     true,
     2},
    {"emulate_memory_off_a_page",
     {"emulate", "--dispatch", "--memory", "64M@0x100010"},
     "multiples of 4 KiB",
     true,
     2},
    {"emulate_memory_on_null", {"emulate", "--dispatch", "--memory", "1M@0"}, "NULL", true, 2},
    {"emulate_memory_past_4gib",
     {"emulate", "--dispatch", "--memory", "64M@0xFF000000"},
     "past 4 GiB",
     true,
     2},
    {"emulate_memory_on_the_stack",
     {"emulate", "--dispatch", "--memory", "1M@0xFEF00000"},
     "overlaps",
     true,
     1},
    {"emulate_max_instructions_zero",
     {"emulate", "--max-instructions", "0"},
     "at least 1",
     true,
     2},
    {"emulate_max_phase_instructions_zero",
     {"emulate", "--dispatch", "--max-phase-instructions", "0"},
     "at least 1",
     true,
     2},
    {"emulate_max_phase_instructions_without_dispatch",
     {"emulate", "--max-phase-instructions", "1000"},
     "--dispatch",
     true,
     2},
    {"emulate_gdb_port_too_big", {"emulate", "--dispatch", "--gdb", "70000"}, "--gdb", true, 2},
    {"emulate_coverage_empty", {"emulate", "--dispatch", "--coverage", ""}, "--coverage", true, 2},
    {"emulate_gdb_symbols_without_gdb", {"emulate", "--gdb-symbols", "@out"}, "--gdb", true, 2},

    // insert, replace, remove, extract: the image, the PEIM, the options.
    {"insert_without_output", {"insert", "@cmos", "@cmos"}, "--output", false, 2},
    {"insert_peim_missing", {"insert", "@cmos", "@missing", "-o", "@out"}, "@missing", true},
    {"insert_not_a_peim", {"insert", "@cmos", "@cmos", "-o", "@out"}, "@cmos", true},
    {"insert_bad_volume",
     {"insert", "@cmos", "@cmos", "-o", "@out", "--volume", "-1"},
     "--volume",
     true,
     2},
    {"replace_image_directory", {"replace", "@dir", "@missing", "-o", "@out"}, "@missing", true},
    {"remove_empty", {"remove", "@empty", "PulseTrail", "-o", "@out"}, "@empty", true},
    {"extract_missing", {"extract", "@missing", "PulseTrail", "-o", "@out"}, "@missing", true},
    {"extract_bad_section",
     {"extract", "@cmos", "PulseTrail", "-o", "@out", "--section", "BOGUS"},
     "--section",
     true,
     2},
    // volume create and flash create: the options, each file's settings, the inputs.
    {"volume_without_command", {"volume"}, "volume: give the command: volume create", true, 2},
    {"volume_create_without_size", {"volume", "create", "@out", "@efi"}, "--size", false, 2},
    {"volume_create_size_not_blocks",
     {"volume", "create", "@out", "--size", "5000", "@efi"},
     "not a whole number of 0x1000-byte blocks",
     true,
     2},
    {"volume_create_bad_polarity",
     {"volume", "create", "@out", "--size", "64K", "--erase-polarity", "2", "@efi"},
     "--erase-polarity 2: expected 0 or 1",
     true,
     2},
    {"volume_create_base_past_4gib",
     {"volume", "create", "@out", "--size", "1M", "--base", "0xFFF80000", "@efi"},
     "reaches past 4 GiB; the highest base that fits is 0xFFF00000",
     true,
     2},
    {"volume_create_unknown_setting",
     {"volume", "create", "@out", "--size", "64K", "@efi,colour=red"},
     "\"colour=red\": expected guid=GUID",
     true,
     2},
    {"volume_create_bad_depex",
     {"volume", "create", "@out", "--size", "64K", "@efi,depex=TRUE AND"},
     "column 9: expected TRUE, FALSE, NOT",
     true,
     2},
    {"volume_create_input_missing",
     {"volume", "create", "@out", "--size", "64K", "@missing"},
     "@missing",
     true,
     1},
    {"volume_create_not_a_module",
     {"volume", "create", "@out", "--size", "64K", "@cmos"},
     "@cmos",
     true,
     1},
    {"volume_create_no_room",
     {"volume", "create", "@out", "--size", "4K", "@efi"},
     "no room",
     true,
     1},
    {"volume_create_same_name_twice",
     {"volume", "create", "@out", "--size", "64K", "@efi", "@te"},
     "both files are named D9A5089A-0BB1-4F62-B976-971512537938",
     true,
     1},
    {"volume_create_top_missing",
     {"volume", "create", "@out", "--size", "64K", "--top", "@missing"},
     "@missing",
     true,
     1},
    {"flash_without_command", {"flash"}, "flash: give the command: flash create", true, 2},
    {"flash_create_without_offset",
     {"flash", "create", "@out", "--size", "1M", "@maplessfv"},
     "expected VOLUME@OFFSET",
     true,
     2},
    {"flash_create_bad_layout",
     {"flash", "create", "@out", "--size", "1M", "--descriptor",
      "bios=0x80000-0xFFFFF,me=0x0-0xFFF", "@maplessfv@0xFE000"},
     "overlap at 0x0",
     true,
     1},
    {"flash_create_unknown_region",
     {"flash", "create", "@out", "--size", "1M", "--descriptor", "boot=0x0-0xFFF", "@maplessfv@0"},
     "no region boot",
     true,
     2},
    {"flash_create_not_a_volume",
     {"flash", "create", "@out", "--size", "1M", "@cmos@0x0"},
     "not a firmware volume",
     true,
     1},
    {"flash_create_past_the_end",
     {"flash", "create", "@out", "--size", "1M", "@maplessfv@0xFF000"},
     "outside the image",
     true,
     1},
    {"flash_create_volume_built_elsewhere",
     {"flash", "create", "@out", "--size", "1M", "@maplessfv@0xF0000"},
     "runs in place at 0xFFF00070 but sits at 0xFFFF0070",
     true,
     1},
    {"inspect_flash_base_past_32_bits",
     {"inspect", "@cmos", "--flash-base", "0x100000000"},
     "--flash-base",
     true,
     2},
};

// The third argument names each test after its row instead of its position, so a row can be picked
// with a filter and keeps its name when others are inserted before it.
INSTANTIATE_TEST_SUITE_P(Cli, BadInput, ::testing::ValuesIn(Rows),
                         [](const ::testing::TestParamInfo<Row> &Info) {
                           return std::string(Info.param.Label);
                         });

// Every subcommand explains itself.
class Help : public ::testing::TestWithParam<const char *> {};

TEST_P(Help, PrintsUsageAndSucceeds) {
  // Only the scratch folder matters here; the input files are not passed to the program.
  const Inputs I = MakeInputs();
  std::vector<std::string> Args;
  // An empty parameter stands for the program itself, asked for help without a subcommand.
  if (*GetParam()) Args.push_back(GetParam());
  Args.push_back("--help");
  const Outcome O = RunTool(Args, I.Root);
  EXPECT_TRUE(O.Exited);
  EXPECT_EQ(O.Status, 0) << O.Err;
  EXPECT_NE(O.Out.find("Usage:"), std::string::npos) << O.Out;
  // In the program's words, without the option parser's notation.
  for (const char *Artefact :
       {"TEXT", "UINT", "REQUIRED", "Excludes:", "Needs:", "=PulseTrail", " in ["}) {
    // Each of these would come from the option parser's own help layout, so finding one means that
    // some text was not put into the program's words.
    EXPECT_EQ(O.Out.find(Artefact), std::string::npos) << Artefact << " in\n" << O.Out;
  }
  EXPECT_NE(O.Out.find("Exit status: 0 done, 1 the work failed or found damage, 2 bad usage."),
            std::string::npos);
  // `pulsetrail help COMMAND` says the same.
  if (*GetParam()) {
    // Left out for the top level, which has no command name to hand to `help`.
    const Outcome H = RunTool({"help", GetParam()}, I.Root);
    EXPECT_EQ(H.Status, 0) << H.Err;
    // The whole text is compared, so the two ways of asking cannot drift apart.
    EXPECT_EQ(H.Out, O.Out);
  }
  fs::permissions(I.Unreadable, fs::perms::owner_all);
  fs::remove_all(I.Root);
}

// Inputs are positional: a dump after `--fv FILE` is the dump, not a
// second volume, and the older --cmos spelling still reads it.
TEST(Positional, TrailTakesTheDumpAfterAVolume) {
  const Inputs I = MakeInputs();
  const std::string Fv = std::string(PT_FIRMWARE_DIR) + "/pulsetrail.fv";
  // The same dump and volume in three orders. The first would fail if --fv took every file after
  // it; the second repeats --fv, which must then be accepted more than once.
  for (const std::vector<std::string> &Args :
       {std::vector<std::string>{"trail", "--fv", Fv, I.Cmos.string()},
        std::vector<std::string>{"trail", I.Cmos.string(), "--fv", Fv, "--fv", Fv},
        std::vector<std::string>{"trail", "--cmos", I.Cmos.string(), "--fv", Fv}}) {
    const Outcome O = RunTool(Args, I.Root);
    EXPECT_EQ(O.Status, 0) << O.Err;
    EXPECT_NE(O.Out.find("Boot trail from " + I.Cmos.string()), std::string::npos) << O.Out;
    // Shows that the volume was read as a source of names. Even when it is given twice, the line
    // must still count one name for it.
    EXPECT_NE(O.Out.find("Names: 1 from " + Fv), std::string::npos) << O.Out;
  }
  fs::permissions(I.Unreadable, fs::perms::owner_all);
  fs::remove_all(I.Root);
}

// Help fits the terminal: COLUMNS when it holds a number, 80 when the
// width is unknown (the output is no terminal here).
TEST(HelpWidth, FitsTheWidthOfTheTerminal) {
  const Inputs I = MakeInputs();
  const struct {
    const char *Columns;  // nullptr: unset
    size_t Width;
  } Cases[] = {{"60", 60}, {nullptr, 80}, {"wide", 80}, {"150", 150}};
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Columns ? C.Columns : "unset");
    if (C.Columns) {
      ::setenv("COLUMNS", C.Columns, 1);
    } else {
      ::unsetenv("COLUMNS");
    }
    const Outcome O = RunTool({"help", "emulate"}, I.Root);
    ::unsetenv("COLUMNS");
    EXPECT_EQ(O.Status, 0) << O.Err;
    std::istringstream Lines(O.Out);
    size_t Widest = 0;
    for (std::string Line; std::getline(Lines, Line);) {
      EXPECT_LE(Line.size(), C.Width) << Line;
      Widest = std::max(Widest, Line.size());
    }
    EXPECT_GT(Widest, C.Width - 20) << "the room is not used";
  }
  fs::permissions(I.Unreadable, fs::perms::owner_all);
  fs::remove_all(I.Root);
}

TEST(Version, NamesTheVersionAndTheCommit) {
  const Inputs I = MakeInputs();
  const Outcome O = RunTool({"--version"}, I.Root);
  EXPECT_EQ(O.Status, 0) << O.Err;
  // The commit is twelve lower-case hex digits, optionally followed by -modified, or the word
  // unknown with nothing after it. "pulsetrail 1.2.3 (commit 0123456789ab-modified)" and a newline
  // would pass; a shorter hash would not.
  EXPECT_TRUE(std::regex_search(
      O.Out,
      std::regex(R"(^pulsetrail \d+\.\d+\.\d+ \(commit ([0-9a-f]{12}(-modified)?|unknown)\)\n$)")))
      << O.Out;
  fs::permissions(I.Unreadable, fs::perms::owner_all);
  fs::remove_all(I.Root);
}

INSTANTIATE_TEST_SUITE_P(Cli, Help,
                         ::testing::Values("", "trail", "inspect", "pack", "emulate", "insert",
                                           "replace", "remove", "extract"),
                         [](const ::testing::TestParamInfo<const char *> &Info) {
                           // GoogleTest does not accept an empty test name, so the empty parameter
                           // needs one of its own.
                           return *Info.param ? std::string(Info.param) : std::string("top_level");
                         });

}  // namespace
