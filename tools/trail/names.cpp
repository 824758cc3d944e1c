// The name table: GUID texts, their fingerprints, and the names file.
#include "tools/trail/names.h"

#include <algorithm>
#include <cctype>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/common/file_io.h"
#include "trail/fingerprint.h"

namespace pulsetrail {

namespace {

// 32 hex digits and 4 hyphens.
constexpr size_t GUID_TEXT_LENGTH = 36;

bool IsBlank(char C) { return C == ' ' || C == '\t'; }

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char above 0x7F can be.
std::string UpperCase(std::string_view Text) {
  std::string Out(Text);
  for (char &C : Out) {
    C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
  }
  return Out;
}

}  // namespace

// Does not check the form of the GUID; LoadNamesText does so before a line gets here.
TrailFingerprint GuidTextFingerprint(std::string_view GuidText) {
  // The channel sees the GUID in brackets inside the message text.
  std::string Message = "[" + std::string(GuidText) + "]";
  EntryFingerprint Fingerprint{};
  ParseGuidFingerprint(Message.data(), static_cast<UINT32>(Message.size()), &Fingerprint);
  TrailFingerprint Out{};
  std::copy(std::begin(Fingerprint.Bytes), std::end(Fingerprint.Bytes), Out.begin());
  return Out;
}

// Upper case is applied before the key is built, so the same GUID in lower case counts as a
// duplicate. Names stay case-sensitive. A repeated pair keeps the Origin of the file that gave it
// first.
void AddModuleName(NameTable &Names, std::string_view GuidText, std::string_view Name,
                   std::string_view Origin) {
  std::string Guid = UpperCase(GuidText);
  // One insert both tests and records the pair. No separator is needed in the key, because a GUID
  // text always fills the first 36 characters.
  if (!Names.Known.insert(Guid + std::string(Name)).second) {
    return;
  }
  Names.ByFingerprint[GuidTextFingerprint(Guid)].push_back(
      {Guid, std::string(Name), std::string(Origin)});
}

// The reference points into the table, or to a shared empty list on a miss, so it must not outlive
// Names. Using find keeps a miss from adding an entry.
const std::vector<NamedModule> &LookupNames(const NameTable &Names,
                                            const TrailFingerprint &Fingerprint) {
  static const std::vector<NamedModule> None;
  auto It = Names.ByFingerprint.find(Fingerprint);
  return It == Names.ByFingerprint.end() ? None : It->second;
}

// Comparing with the first entry is enough to find a second GUID. One GUID under several names is
// not ambiguous, and an empty list never reaches front().
bool IsAmbiguous(const std::vector<NamedModule> &Modules) {
  for (const auto &Module : Modules) {
    if (Module.Guid != Modules.front().Guid) {
      return true;
    }
  }
  return false;
}

// Lines are added as they are read: when one is refused, those before it stay in the table, but
// Sources gets no entry.
void LoadNamesText(NameTable &Names, std::string_view Text, const std::string &Origin) {
  size_t Count = 0;
  size_t LineStart = 0;
  for (unsigned LineNumber = 1; LineStart < Text.size(); ++LineNumber) {
    size_t LineEnd = Text.find('\n', LineStart);
    if (LineEnd == std::string_view::npos) {
      LineEnd = Text.size();
    }
    std::string_view Line = Text.substr(LineStart, LineEnd - LineStart);
    // Removes the carriage return of a CRLF line end, which would otherwise become part of the
    // name.
    if (!Line.empty() && Line.back() == '\r') {
      Line.remove_suffix(1);
    }
    size_t At = 0;
    while (At < Line.size() && IsBlank(Line[At])) {
      ++At;
    }
    if (At < Line.size() && Line[At] != '#') {
      // Column counts from the start of the line; adding LineStart makes it an offset in the whole
      // text.
      auto Fail = [&](size_t Column, std::string_view What) {
        return FileError(Origin, LineStart + Column, fmt::format("line {}: {}", LineNumber, What));
      };
      std::string_view Guid = Line.substr(At, std::min(GUID_TEXT_LENGTH, Line.size() - At));
      // The GUID must be followed by a blank or the end of the line, so a 37th digit is refused
      // and not taken as the start of the name.
      if (!IsGuidText(Guid) ||
          (At + GUID_TEXT_LENGTH < Line.size() && !IsBlank(Line[At + GUID_TEXT_LENGTH]))) {
        throw Fail(
            At,
            "expected a GUID (8-4-4-4-12 hex digits, e.g. 12345678-9ABC-DEF0-1122-334455667788)");
      }
      size_t NameStart = At + GUID_TEXT_LENGTH;
      while (NameStart < Line.size() && IsBlank(Line[NameStart])) {
        ++NameStart;
      }
      size_t NameEnd = Line.size();
      // Stops at NameStart, so a line with nothing but blanks after the GUID leaves an empty
      // range. Blanks inside a name are kept.
      while (NameEnd > NameStart && IsBlank(Line[NameEnd - 1])) {
        --NameEnd;
      }
      if (NameStart == NameEnd) {
        throw Fail(NameStart, "expected a module name after the GUID");
      }
      AddModuleName(Names, Guid, Line.substr(NameStart, NameEnd - NameStart), Origin);
      // Counts lines accepted, including repeats that AddModuleName dropped.
      ++Count;
    }
    // For a last line without a newline this steps past the end of the text, which ends the loop.
    LineStart = LineEnd + 1;
  }
  Names.Sources.push_back({Origin, "names file", Count});
}

void LoadNamesFile(NameTable &Names, const std::string &Path) {
  std::vector<uint8_t> Data = ReadFile(Path, NAMES_INPUT);
  // The view borrows Data only for this call; the table stores its own strings.
  LoadNamesText(Names, std::string_view(reinterpret_cast<const char *>(Data.data()), Data.size()),
                Path);
}

}  // namespace pulsetrail
