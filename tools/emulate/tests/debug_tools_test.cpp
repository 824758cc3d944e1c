// The developer's tools of the bench on plain data: the GDB packets against
// a fake machine, coverage summed per function of a map, the names of map
// symbols, and the debug file's check of the link it is made from.
#include <gtest/gtest.h>

#include <map>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/common/file_io.h"
#include "tools/emulate/coverage.h"
#include "tools/emulate/debug_file.h"
#include "tools/emulate/gdb_remote.h"
#include "tools/emulate/symbols.h"
#include "tools/image/map_file.h"

namespace pulsetrail::emu {
namespace {

struct FakeTarget : GdbTarget {
  uint32_t Regs[GDB_REGISTER_COUNT] = {};
  std::map<uint32_t, uint8_t> Memory{{0x1000, 0x55}, {0x1001, 0x89}, {0x1002, 0xE5}};
  uint32_t Register(int N) override { return Regs[N]; }
  void SetRegister(int N, uint32_t V) override { Regs[N] = V; }
  bool ReadMemory(uint32_t A, uint8_t *Out, uint32_t Size) override {
    for (uint32_t I = 0; I < Size; ++I) {
      auto It = Memory.find(A + I);
      if (It == Memory.end()) return false;
      Out[I] = It->second;
    }
    return true;
  }
  bool WriteMemory(uint32_t A, const uint8_t *Data, uint32_t Size) override {
    for (uint32_t I = 0; I < Size; ++I) {
      if (!Memory.count(A + I)) return false;
    }
    for (uint32_t I = 0; I < Size; ++I) Memory[A + I] = Data[I];
    return true;
  }
  std::string Monitor(const std::string &Command) override { return "seen " + Command + "\n"; }
};

std::string Hex(const std::string &Text) {
  std::string Out;
  for (unsigned char C : Text) Out += fmt::format("{:02x}", C);
  return Out;
}

// The whole target description, as the debugger reassembles it.
std::string TargetXml() {
  FakeTarget T;
  GdbProtocol P;
  std::optional<GdbResume> R;
  std::string Xml;
  for (uint32_t Offset = 0;; Offset += 16) {
    std::string Reply =
        P.Handle(fmt::format("qXfer:features:read:target.xml:{:x},10", Offset), T, R);
    Xml += Reply.substr(1);
    if (Reply[0] == 'l') return Xml;
    EXPECT_EQ(Reply[0], 'm');
    EXPECT_EQ(Reply.size(), 17u);
  }
}

TEST(GdbProtocol, TargetDescriptionNamesTheArchitecture) {
  EXPECT_NE(TargetXml().find("<architecture>i386</architecture>"), std::string::npos);
}

TEST(GdbProtocol, MonitorCommandsReachTheTargetHexEncoded) {
  FakeTarget T;
  GdbProtocol P;
  std::optional<GdbResume> R;
  EXPECT_EQ(P.Handle("qRcmd," + Hex("registers"), T, R), Hex("seen registers\n"));
  EXPECT_EQ(P.Handle("qRcmd,7", T, R), "E01");  // odd hex
  EXPECT_FALSE(R);
}

// The library list as the debugger reassembles it from pieces of 16 bytes,
// each checked to hold no character the framing reserves.
std::string LibraryList(GdbProtocol &P) {
  FakeTarget T;
  std::optional<GdbResume> R;
  std::string Xml;
  for (uint32_t Offset = 0;; Offset += 16) {
    std::string Reply = P.Handle(fmt::format("qXfer:libraries-svr4:read::{:x},10", Offset), T, R);
    EXPECT_EQ(Reply.find_first_of("$#*"), std::string::npos) << Reply;
    for (size_t I = 1; I < Reply.size(); ++I) {
      Xml += Reply[I] == '}' ? char(Reply[++I] ^ 0x20) : Reply[I];
    }
    if (Reply[0] != 'm') return Xml;
  }
}

TEST(GdbProtocol, LibrariesAddedWhileRunningAreListedAndToldAtTheNextStop) {
  FakeTarget T;
  GdbProtocol P;
  std::optional<GdbResume> R;
  EXPECT_EQ(LibraryList(P), "<library-list-svr4 version=\"1.0\"/>");
  EXPECT_FALSE(P.LibrariesChanged());
  P.AddLibraries({{"/build/shadowed.debug", 0x1BFF000}, {"/tmp/a #$}*&\"<'.elf", -0x10}});
  EXPECT_TRUE(P.LibrariesChanged());
  // The stop that tells of them: the debugger reads the list and resumes.
  P.SetStop(5, true);
  EXPECT_FALSE(P.LibrariesChanged());
  EXPECT_EQ(P.Handle("?", T, R), "T05library:;");
  EXPECT_EQ(LibraryList(P),
            "<library-list-svr4 version=\"1.0\">"
            "<library name=\"/build/shadowed.debug\" lm=\"0x1\" l_addr=\"0x1bff000\" "
            "l_ld=\"0x0\" lmid=\"0x0\"/>"
            "<library name=\"/tmp/a #$}*&amp;&quot;&lt;&apos;.elf\" lm=\"0x2\" "
            "l_addr=\"0xfffffffffffffff0\" l_ld=\"0x0\" lmid=\"0x0\"/>"
            "</library-list-svr4>");
  P.SetStop(5);
  EXPECT_EQ(P.Handle("?", T, R), "S05");
  EXPECT_EQ(P.Handle("qXfer:libraries-svr4:read:other:0,10", T, R), "E00");
  EXPECT_FALSE(R);
}

TEST(SymbolNames, UndecoratedAsPeopleKnowThem) {
  struct Case {
    const char *Map, *Short;
    bool Data;
  } const Cases[] = {
      {"?Digits32@@YAPAEPAEII@Z", "Digits32", false},
      {"?ZeroClearedFrom@?A0xA974F7EF@@YAXI@Z", "(anonymous namespace)::ZeroClearedFrom", false},
      {"?TEXT_TABLE@?A0x1723EC11@@3UTextTable@?A0x1723EC11@@B", "(anonymous namespace)::TEXT_TABLE",
       true},
      {"??_C@_09CIIHPCMD@PD?5Reset?6?$AA@", "\"PD Reset\\n\"", true},
      {"TrailDebugPrint", "TrailDebugPrint", false},
      {"?Broken@@YAIPAU@Z", "Broken", false},  // beyond the demangler
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(ShortName(C.Map), C.Short) << C.Map;
    EXPECT_EQ(IsDataName(C.Map), C.Data) << C.Map;
  }
  EXPECT_EQ(DemangledName("?Digits32@@YAPAEPAEII@Z"),
            "Digits32(unsigned char *, unsigned int, unsigned int)");
}

// The build's own two links of the firmware: the debug file is made only
// when the debug link holds the very code of the image.
TEST(DebugFile, RefusesADebugLinkWhoseCodeDiffers) {
  const std::string Dir = PT_FIRMWARE_DIR;
  std::vector<uint8_t> Image = ReadFile(Dir + "/obj/pulsetrail-link.efi");  // the linker's output
  std::vector<uint8_t> Link = ReadFile(Dir + "/obj/pulsetrail-debug-link.efi");
  std::vector<uint8_t> MapText = ReadFile(Dir + "/pulsetrail.map", MAP_INPUT);
  SymbolTable Map = ReadMapFile(std::string(MapText.begin(), MapText.end()), "pulsetrail.map");
  EXPECT_FALSE(DebugFileFromLinks(Image, "image", Link, "link", Map).empty());
  // One byte of the entry point's code changed in the debug link.
  const uint32_t Entry = Link[0x3C] | Link[0x3D] << 8;  // e_lfanew, below 64 KiB
  const uint32_t EntryRva = Link[Entry + 40] | Link[Entry + 41] << 8 | Link[Entry + 42] << 16;
  std::vector<uint8_t> Changed = Link;
  Changed[EntryRva] ^= 0xFF;  // file alignment = section alignment: offset = RVA
  try {
    DebugFileFromLinks(Image, "image", Changed, "link", Map);
    ADD_FAILURE() << "a debug link with other code was taken";
  } catch (const Error &E) {
    EXPECT_NE(std::string(E.what()).find(fmt::format("its code at RVA 0x{:X} differs", EntryRva)),
              std::string::npos)
        << E.what();
  }
}

TEST(GdbProtocol, RegistersMemoryBreakpointsAndResumes) {
  FakeTarget T;
  T.Regs[GDB_EAX] = 0x11223344;
  T.Regs[GDB_EIP] = 0x1000;
  GdbProtocol P;
  std::optional<GdbResume> R;
  struct Row {
    std::string Packet, Reply;
  } const Rows[] = {
      {"?", "S05"},
      {"p8", "00100000"},  // EIP, little-endian
      {"p0", "44332211"},
      {"p20", "E00"},  // no x87 registers
      {"m1000,3", "5589e5"},
      {"m1001,8", "89e5"},  // stops where memory ends
      {"m2000,4", "E14"},
      {"M1001,1:90", "OK"},
      {"m1001,1", "90"},
      {"M2000,1:90", "E14"},
      {"P0=78563412", "OK"},
      {"p0", "78563412"},  // as sent: bytes in memory order
      {"Z0,1002,1", "OK"},
      {"qSupported:multiprocess+",
       "PacketSize=1000;qXfer:features:read+;qXfer:libraries-svr4:read+"},
      // The target description in pieces: "m" while more follows, "l" last.
      {"qXfer:features:read:target.xml:0,5", "m<?xml"},
      {"qXfer:features:read:target.xml:0,fff", "l" + TargetXml()},
      {"qXfer:features:read:target.xml:fff,10", "E00"},
      {"qXfer:features:read:other.xml:0,10", "E00"},
      {"vMustReplyEmpty", ""},
      {"m1000", "E01"},
  };
  for (const Row &Row : Rows) {
    EXPECT_EQ(P.Handle(Row.Packet, T, R), Row.Reply) << Row.Packet;
    EXPECT_FALSE(R) << Row.Packet;
  }
  EXPECT_EQ(P.Handle("g", T, R).size(), 8u * GDB_REGISTER_COUNT);
  EXPECT_TRUE(P.Breakpoint(0x1002));
  P.Handle("z0,1002,1", T, R);
  EXPECT_FALSE(P.Breakpoint(0x1002));
  EXPECT_EQ(P.Handle("s", T, R), "");
  EXPECT_EQ(R, GdbResume::Step);
  R.reset();
  P.Handle("c1001", T, R);
  EXPECT_EQ(R, GdbResume::Continue);
  EXPECT_EQ(T.Regs[GDB_EIP], 0x1001u);
  EXPECT_EQ(GdbPacket("OK"), "$OK#9a");
}

TEST(Coverage, FunctionsCountedByTheCallsIntoThem) {
  // f = push ebp; mov ebp, esp; pop ebp; ret (4 instructions at 0x10),
  // g = xor eax, eax; ret (2 at 0x15), h = call f; jmp f (2 at 0x18), then a
  // table of data and INT3 filler.
  LoadedImage I;
  I.Path = "tiny";
  I.LoadAddress = I.ImageBase = 0x10000;
  I.Bytes = std::vector<uint8_t>(0x30, 0xCC);
  const uint8_t Code[] = {0x55, 0x89, 0xE5, 0x5D, 0xC3, 0x31, 0xC0, 0xC3, 0xE8,
                          0xF3, 0xFF, 0xFF, 0xFF, 0xEB, 0xF1, 0x01, 0x02};
  std::copy(std::begin(Code), std::end(Code), I.Bytes.begin() + 0x10);
  I.Sections.push_back({".text", 0x10, 0x20, false, true});
  I.Symbols = {{"f", 0x10}, {"g", 0x15}, {"h", 0x18}, {"?TABLE@@3QBEB", 0x1F}};
  auto Transfer = [&](uint32_t A) {
    return ControlTransferAt(
        std::vector<uint8_t>(I.Bytes.begin() + (A - I.LoadAddress), I.Bytes.end()), A);
  };
  // h entered from the platform, calls f, jumps back to f's start (a loop,
  // not a call); g is reached past its first instruction only.
  ExecutionCounts Run;
  for (uint32_t A : {0x10018, 0x10010, 0x10011, 0x10013, 0x10014, 0x1001D, 0x10010, 0x10011,
                     0x10013, 0x10014, 0x10017})
    Run.Count(A);
  ImageCoverage C = SummarizeCoverage(I, "tiny", "", Run, Transfer);
  struct Want {
    const char *Name;
    uint64_t Calls;
    uint32_t Instructions, Run;
  } const Wanted[] = {{"f", 1, 4, 4}, {"g", 0, 2, 1}, {"h", 1, 2, 2}};
  ASSERT_EQ(C.Functions.size(), std::size(Wanted));  // the table is not a function
  for (size_t K = 0; K < std::size(Wanted); ++K) {
    const FunctionCoverage &F = C.Functions[K];
    EXPECT_EQ(F.Name, Wanted[K].Name);
    EXPECT_EQ(F.Calls, Wanted[K].Calls) << F.Name;
    EXPECT_EQ(F.Instructions, Wanted[K].Instructions) << F.Name;
    EXPECT_EQ(F.InstructionsRun, Wanted[K].Run) << F.Name;
  }
  EXPECT_NE(CoverageText({C}).find("tiny: 3 of 3 functions entered, 7 of 8 instructions executed"),
            std::string::npos)
      << CoverageText({C});
  // Without source lines there is nothing genhtml could show.
  EXPECT_EQ(CoverageLcov({C}), "");
}

// The tracefile is read line by line: a line end in a name or path that a
// module's debug file carries stays inside its own record.
TEST(Coverage, LcovKeepsALineEndInANameInsideItsField) {
  ImageCoverage C;
  C.Image = "odd";
  FunctionCoverage F;
  F.Name = "f\nDA:1,9";
  F.File = "/src/a\nend_of_record.cpp";
  F.Line = 3;
  F.Calls = 1;
  C.Functions.push_back(F);
  C.Lines.push_back({F.File, 3, 1, {}});
  std::string Lcov = CoverageLcov({C});
  EXPECT_NE(Lcov.find("FN:3,f?DA:1,9\n"), std::string::npos) << Lcov;
  EXPECT_NE(Lcov.find("SF:/src/a?end_of_record.cpp\n"), std::string::npos) << Lcov;
  size_t Records = 0;
  for (size_t At = 0; (At = Lcov.find("end_of_record\n", At)) != std::string::npos; ++At) {
    Records += At == 0 || Lcov[At - 1] == '\n';
  }
  EXPECT_EQ(Records, 1u) << Lcov;
  EXPECT_EQ(Lcov.find("\nDA:1,9"), std::string::npos) << Lcov;
}

// The branch summary counts as hit only the ways the record shows taken: a
// line that never ran shows "-" for its branches, whatever was counted.
TEST(CoverageLcov, BranchSummaryAgreesWithTheBranchLines) {
  ImageCoverage C;
  C.Image = "tiny";
  C.Lines = {{"a.c", 3, 2, {{1, 0}}}, {"a.c", 5, 0, {{4, 4}}}};
  const std::string Out = CoverageLcov({C});
  for (const char *Line :
       {"BRDA:3,0,0,1\n", "BRDA:3,0,1,0\n", "BRDA:5,0,0,-\n", "BRF:4\nBRH:1\n"}) {
    EXPECT_NE(Out.find(Line), std::string::npos) << Line << Out;
  }
}

// The function summary counts every function entered, once being enough;
// the same function in two images of one source is one function, its calls
// added.
TEST(CoverageLcov, FunctionSummaryCountsEveryFunctionEntered) {
  auto Image = [](const char *Name, std::vector<std::pair<const char *, uint64_t>> Calls) {
    ImageCoverage C;
    C.Image = Name;
    int Line = 1;
    for (const auto &[Function, N] : Calls) {
      FunctionCoverage F;
      F.Name = Function;
      F.File = "a.c";
      F.Line = Line;
      F.Calls = N;
      C.Functions.push_back(F);
      C.Lines.push_back({"a.c", Line++, N, {}});
    }
    return C;
  };
  const std::string Out = CoverageLcov(
      {Image("one", {{"never", 0}, {"once", 1}, {"twice", 2}}), Image("two", {{"never", 0}})});
  for (const char *Line : {"FNDA:0,never\n", "FNDA:1,once\n", "FNDA:2,twice\n", "FNF:3\nFNH:2\n"}) {
    EXPECT_NE(Out.find(Line), std::string::npos) << Line << Out;
  }
}

}  // namespace
}  // namespace pulsetrail::emu
