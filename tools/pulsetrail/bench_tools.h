// The developer's tools a run of the emulator may carry: a GDB server that
// waits for the debugger before the first instruction, and a count of the
// instructions executed for the coverage report. One set serves every
// machine of a run (each boot of the plain runs, the one of a PEI phase).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/common/output_file.h"
#include "tools/emulate/coverage.h"
#include "tools/emulate/gdb_bridge.h"
#include "tools/emulate/gdb_symbols.h"

namespace pulsetrail {

class BenchTools {
 public:
  // With a port, writes the debugger's command file that loads the symbols
  // of Images to Symbols (the files it names beside it), or with Symbols ""
  // into a private folder made anew in the temp folder, removed when the run
  // is over; never over one of Inputs ({what, path}). Then listens and waits
  // for GDB to connect.
  BenchTools(std::optional<uint16_t> Port, const std::string &Symbols, bool Count,
             const std::vector<const emu::LoadedImage *> &Images,
             const std::vector<std::pair<std::string, std::string>> &Inputs,
             bool BreakLinks = false);
  ~BenchTools();
  BenchTools(const BenchTools &) = delete;
  BenchTools &operator=(const BenchTools &) = delete;
  // For every machine, before it runs anything.
  void Attach(emu::Machine &M);
  // A module's image copied to run again elsewhere, before the copy runs:
  // the debugger loads its symbols there.
  void Copied(const emu::LoadedImage &Original, const emu::LoadedImage &Copy);
  // The run is over; tells the debugger how it ended.
  void Finished(bool Faulted);
  // The text report and the lcov tracefile of the counts over Images
  // ({label, image}), as outputs named --coverage and FILE.info; what ran
  // in each of Copies is counted with its original.
  void AddCoverage(OutputSet &Outputs, const std::string &File,
                   const std::vector<std::pair<std::string, const emu::LoadedImage *>> &Images,
                   const std::vector<emu::CodeCopy> &Copies = {}) const;
  bool Active() const { return Gdb || Count; }

 private:
  std::unique_ptr<emu::GdbServer> Gdb;
  emu::GdbSymbolSet Symbols;  // what the debugger was given, for the copies
  std::vector<std::unique_ptr<emu::GdbBridge>> Bridges;
  emu::ExecutionCounts Counts;
  bool Count = false;
  std::string PrivateFolder;  // made for the symbols, removed at the end
};

}  // namespace pulsetrail
