/*
 * Hooks a debugger and an instruction count into emulated machines and turns the count into
 * reports. The constructor writes the symbol file and blocks until GDB connects; Attach then gives
 * a machine one observer, which feeds the shared Counts and that machine's own bridge. Finished
 * speaks to the last bridge and AddCoverage reads Counts, so both belong after the run.
 */
#include "tools/pulsetrail/bench_tools.h"

#include <filesystem>

#include <fmt/core.h>

#include "tools/emulate/elf_symbols.h"

namespace pulsetrail {

BenchTools::BenchTools(std::optional<uint16_t> Port, const std::string &SymbolsPath, bool CountThem,
                       const std::vector<const emu::LoadedImage *> &Images,
                       const std::vector<std::pair<std::string, std::string>> &Inputs)
    : Count(CountThem) {
  if (!Port) return;
  std::string Symbols =
      SymbolsPath.empty()
          ? (std::filesystem::temp_directory_path() / "pulsetrail-gdb-symbols.elf").string()
          : SymbolsPath;
  // Written before the run, for the debugger to read; never over an input.
  OutputSet Early;
  for (const auto &[What, Path] : Inputs) Early.AddInput(What, Path);
  Early.Add("--gdb-symbols", Symbols, emu::ElfSymbolFile(Images));
  Early.Commit();
  Gdb = std::make_unique<emu::GdbServer>(*Port);
  // The port is asked of the server and not taken from the argument, since a request for port 0
  // means any free one.
  fmt::print(stderr,
             "pulsetrail: waiting for GDB on 127.0.0.1:{} (symbols: {}); in gdb:\n"
             "  symbol-file {}\n  target remote 127.0.0.1:{}\n",
             Gdb->Port(), Symbols, Symbols, Gdb->Port());
  Gdb->Accept();
}

void BenchTools::Attach(emu::Machine &M) {
  if (!Active()) return;
  emu::GdbBridge *Bridge = nullptr;
  if (Gdb) {
    Bridges.push_back(std::make_unique<emu::GdbBridge>(M, *Gdb, Bridges.empty()));
    Bridge = Bridges.back().get();
  }
  // The observer keeps this and a bare Bridge pointer, so the BenchTools must stay where it is
  // while the machine runs. The bridge lives on the heap and does not move when Bridges grows.
  M.SetCodeObserver([this, Bridge](uint32_t Address) {
    if (Count) ++Counts[Address];
    return Bridge ? Bridge->OnInstruction(Address) : true;
  });
}

void BenchTools::Finished(bool Faulted) {
  if (!Bridges.empty()) Bridges.back()->Finished(Faulted);
}

void BenchTools::AddCoverage(
    OutputSet &Outputs, const std::string &File,
    const std::vector<std::pair<std::string, const emu::LoadedImage *>> &Images) const {
  if (!Count) return;
  std::vector<emu::ImageCoverage> Summaries;
  for (const auto &[Label, Image] : Images)
    Summaries.push_back(emu::SummarizeCoverage(*Image, Label, Counts));
  std::string Text = emu::CoverageText(Summaries), Lcov = emu::CoverageLcov(Summaries);
  Outputs.Add("--coverage", File, std::vector<uint8_t>(Text.begin(), Text.end()));
  Outputs.Add("--coverage (lcov)", File + ".info", std::vector<uint8_t>(Lcov.begin(), Lcov.end()));
}

}  // namespace pulsetrail
