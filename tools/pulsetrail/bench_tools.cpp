#include "tools/pulsetrail/bench_tools.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/emulate/gdb_symbols.h"
#include "tools/emulate/peim_image.h"

namespace pulsetrail {

BenchTools::BenchTools(std::optional<uint16_t> Port, const std::string &SymbolsPath, bool CountThem,
                       const std::vector<const emu::LoadedImage *> &Images,
                       const std::vector<std::pair<std::string, std::string>> &Inputs,
                       bool BreakLinks)
    : Count(CountThem) {
  if (!Port) return;
  // Without --gdb-symbols the files go into a folder of this run's own,
  // made anew and private (mode 0700), so no file or link another user
  // left in the temp folder is ever written through; it is removed when the
  // run ends.
  namespace fs = std::filesystem;
  std::string Script = SymbolsPath;
  if (Script.empty()) {
    std::string Template = (fs::temp_directory_path() / "pulsetrail-gdb-XXXXXX").string();
    if (::mkdtemp(Template.data()) == nullptr) {
      throw Error(fmt::format("--gdb: cannot make a private folder for the symbols in {}: {}",
                              fs::temp_directory_path().string(), std::strerror(errno)));
    }
    PrivateFolder = Template;
    Script = (fs::path(Template) / "symbols.gdb").string();
  }
  fs::path Absolute = fs::absolute(Script);
  Symbols = emu::GdbSymbols(Images, Absolute.parent_path().string(), Absolute.filename().string());
  emu::GdbSymbolSet &Set = Symbols;
  // Written before the run, for the debugger to read; never over an input.
  OutputSet Early;
  Early.BreakLinks(BreakLinks);
  for (const auto &[What, Path] : Inputs) Early.AddInput(What, Path);
  Early.Add("--gdb-symbols", Script, std::vector<uint8_t>(Set.Script.begin(), Set.Script.end()));
  for (auto &[Name, Bytes] : Set.Files)
    Early.Add("--gdb-symbols (a module's symbols)", (Absolute.parent_path() / Name).string(),
              std::move(Bytes));
  Early.Commit();
  try {
    Gdb = std::make_unique<emu::GdbServer>(*Port);
    fmt::print(stderr,
               "pulsetrail: waiting for GDB on 127.0.0.1:{} (symbols: {}); in gdb:\n"
               "  source {}\n  target remote 127.0.0.1:{}\n",
               Gdb->Port(), Script, Script, Gdb->Port());
    Gdb->Accept();
  } catch (const Error &E) {
    throw Error(fmt::format("--gdb {}: {}", *Port, E.what()));
  }
}

BenchTools::~BenchTools() {
  if (PrivateFolder.empty()) return;
  std::error_code Ec;
  std::filesystem::remove_all(PrivateFolder, Ec);
}

void BenchTools::Attach(emu::Machine &M) {
  if (!Active()) return;
  emu::GdbBridge *Bridge = nullptr;
  if (Gdb) {
    Bridges.push_back(std::make_unique<emu::GdbBridge>(M, *Gdb, Bridges.empty()));
    Bridge = Bridges.back().get();
  }
  M.SetCodeObserver([this, Bridge](uint32_t Address) {
    if (Count) Counts.Count(Address);
    return Bridge ? Bridge->OnInstruction(Address) : true;
  });
}

void BenchTools::Copied(const emu::LoadedImage &Original, const emu::LoadedImage &Copy) {
  if (Gdb) Gdb->AddLibraries(emu::GdbCopySymbols(Symbols, Original, Copy));
}

void BenchTools::Finished(bool Faulted) {
  if (!Bridges.empty()) Bridges.back()->Finished(Faulted);
}

void BenchTools::AddCoverage(
    OutputSet &Outputs, const std::string &File,
    const std::vector<std::pair<std::string, const emu::LoadedImage *>> &Images,
    const std::vector<emu::CodeCopy> &Copies) const {
  if (!Count) return;
  const emu::ExecutionCounts Folded = emu::FoldCopies(Counts, Copies);
  // A caller may lie in another module than the function it calls.
  auto Transfer = [&Images](uint32_t Address) {
    for (const auto &[Label, Image] : Images) {
      uint64_t Offset = uint64_t(Address) - Image->LoadAddress;
      if (Address < Image->LoadAddress || Offset >= Image->Bytes.size()) continue;
      size_t End = std::min<size_t>(Image->Bytes.size(), Offset + 16);
      return emu::ControlTransferAt(std::vector<uint8_t>(Image->Bytes.begin() + int64_t(Offset),
                                                         Image->Bytes.begin() + int64_t(End)),
                                    Address);
    }
    return emu::ControlTransfer{};
  };
  std::vector<emu::ImageCoverage> Summaries;
  for (const auto &[Label, Image] : Images) {
    Summaries.push_back(
        emu::SummarizeCoverage(*Image, Label, emu::DebugBeside(Image->MapPath), Folded, Transfer));
    for (const emu::CodeCopy &C : Copies) {
      if (C.Original != Image) continue;
      const uint32_t End = uint32_t(C.Copy->LoadAddress + C.Copy->Bytes.size());
      Summaries.back().Copies.push_back({C.Copy->ImageBase, End - 1});
    }
  }
  std::string Text = emu::CoverageText(Summaries), Lcov = emu::CoverageLcov(Summaries);
  Outputs.Add("--coverage", File, std::vector<uint8_t>(Text.begin(), Text.end()));
  Outputs.Add("--coverage (lcov)", File + ".info", std::vector<uint8_t>(Lcov.begin(), Lcov.end()));
}

}  // namespace pulsetrail
