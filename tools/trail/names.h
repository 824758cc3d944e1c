// Module names for fingerprints: GUIDs and names gathered from a names file
// or from firmware volumes, indexed by the fingerprint the debug channel
// records for each GUID.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tools/common/guid.h"

namespace pulsetrail {

using TrailFingerprint = std::array<uint8_t, 5>;

struct NamedModule {
  std::string Guid;  // canonical text form, upper case
  std::string Name;
  std::string Origin;  // the file it came from
};

// One file names were taken from, for the report to say where the names
// came from.
struct NameSource {
  std::string Path;
  std::string Kind;  // "names file" or "firmware files"
  size_t Count = 0;  // names it gave (lines, or files of a volume)
};

struct NameTable {
  std::map<TrailFingerprint, std::vector<NamedModule>> ByFingerprint;
  // Every GUID (36 characters) followed by its name, so that adding a module
  // costs the same however many share its fingerprint.
  std::unordered_set<std::string> Known;
  std::vector<NameSource> Sources;  // in the order they were loaded
};

// The fingerprint the debug channel records for a module-entry message
// naming this GUID, computed by the channel's own code on "[" Guid "]".
TrailFingerprint GuidTextFingerprint(std::string_view GuidText);

// Adds a module; the same GUID with the same name is kept once.
void AddModuleName(NameTable &Names, std::string_view GuidText, std::string_view Name,
                   std::string_view Origin);

// The modules whose GUIDs give this fingerprint (empty when none).
const std::vector<NamedModule> &LookupNames(const NameTable &Names,
                                            const TrailFingerprint &Fingerprint);

// True when more than one distinct GUID stands behind the list.
bool IsAmbiguous(const std::vector<NamedModule> &Modules);

// Reads lines "GUID name" (blank lines and lines starting with '#' are
// skipped) and records Origin among the table's sources. Throws Error naming the file, the offset
// and line of the first bad line, and what was expected there.
void LoadNamesText(NameTable &Names, std::string_view Text, const std::string &Origin);
void LoadNamesFile(NameTable &Names, const std::string &Path);

}  // namespace pulsetrail
