// The trail report as text for people: one line per record, names and
// warnings indented beneath it.
#include <fmt/core.h>

#include "tools/trail/decode.h"
#include "tools/trail/names.h"

namespace pulsetrail {

namespace {

constexpr std::string_view INDENT = "          ";

std::string SourceText(TrailSource Source) {
  switch (Source) {
    case TrailSource::Bank256:
      return "256-byte dump of the extended CMOS bank, register = offset";
    case TrailSource::Upper128:
      return "128-byte dump of extended CMOS registers 0x80-0xFF";
    case TrailSource::Live:
      return "live extended CMOS registers, ports 0x72/0x73";
  }
  return "";
}

std::string TimeProblems(const TrailRecord &Record) {
  std::string Out;
  auto Add = [&](uint32_t Flag, std::string_view Field, unsigned Value) {
    if ((Record.Flags & Flag) != 0) {
      Out += fmt::format("{}{} {}", Out.empty() ? "" : ", ", Field, Value);
    }
  };
  Add(TRAIL_RECORD_BAD_MONTH, "month", Record.Month);
  Add(TRAIL_RECORD_BAD_DAY, "day", Record.Day);
  Add(TRAIL_RECORD_BAD_HOUR, "hour", Record.Hour);
  Add(TRAIL_RECORD_BAD_MINUTE, "minute", Record.Minute);
  return Out;
}

// A name from a file or a firmware volume, with control characters shown
// as '?' so that none reaches the terminal.
std::string Printable(std::string_view Text) {
  std::string Out(Text);
  for (char &C : Out) {
    if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F) {
      C = '?';
    }
  }
  return Out;
}

void AppendRecord(std::string &Out, const TrailRecord &Record, const NameTable *Names) {
  const auto &F = Record.Fingerprint;
  Out += fmt::format("  slot {}  {:02X} {:02X} {:02X} {:02X} {:02X}  {:02}/{:02} {:02}:{:02}  extra 0x{:02X}\n",
                     Record.Slot, F[0], F[1], F[2], F[3], F[4], Record.Month, Record.Day, Record.Hour,
                     Record.Minute, Record.Extra);
  if ((Record.Flags & TRAIL_RECORD_UNINITIALISED) != 0) {
    Out += fmt::format("{}untrusted: the trail is not initialised, so this is no record\n", INDENT);
  }
  if ((Record.Flags & TRAIL_RECORD_COUNT_INVALID) != 0) {
    Out += fmt::format("{}untrusted: the count register is out of range\n", INDENT);
  }
  if ((Record.Flags & TRAIL_RECORD_BAD_TIME) != 0) {
    const auto &T = Record.TimeRegisters;
    Out += fmt::format("{}impossible time, shown raw: {} (registers {:02X} {:02X} {:02X})\n", INDENT,
                       TimeProblems(Record), T[0], T[1], T[2]);
  }
  if (Names == nullptr) {
    return;
  }
  const auto &Modules = LookupNames(*Names, Record.Fingerprint);
  if (Modules.empty()) {
    Out += fmt::format("{}no known module has this fingerprint\n", INDENT);
    return;
  }
  if (IsAmbiguous(Modules)) {
    Out += fmt::format("{}ambiguous: {} modules share this fingerprint\n", INDENT, Modules.size());
  }
  for (const auto &Module : Modules) {
    Out += fmt::format("{}{}  {}\n", INDENT, Printable(Module.Name), Module.Guid);
  }
}

}  // namespace

std::string FormatTrailText(const TrailReport &Report, const NameTable *Names, std::string_view Origin) {
  std::string Out;
  if (Origin.empty()) {
    Out += fmt::format("Boot trail ({})\n", SourceText(Report.Source));
  } else {
    Out += fmt::format("Boot trail from {} ({})\n", Origin, SourceText(Report.Source));
  }

  if (!Report.Initialised) {
    Out += "Trail: not initialised (register 0x98 holds 0x00): no boot has recorded an entry since the CMOS was "
           "cleared; the registers below are shown raw\n";
  } else if (Report.InitFlag != 1) {
    Out += fmt::format("Trail: initialised (register 0x98 holds 0x{:02X}, where the module writes 0x01)\n",
                       Report.InitFlag);
  } else {
    Out += "Trail: initialised\n";
  }

  Out += "\nCurrent boot, last module entered (fingerprint, month/day hour:minute, extra register):\n";
  AppendRecord(Out, Report.Current, Names);

  Out += "\n";
  if (Report.CountInvalid) {
    Out += fmt::format(
        "Archived boots, oldest first: the count register 0x99 holds {} (at most 3 expected); "
        "showing the three slots of a full history\n",
        Report.Count);
  } else if (Report.Archived.empty()) {
    Out += "Archived boots: none (register 0x99 holds 0)\n";
  } else {
    Out += fmt::format("Archived boots, oldest first ({}):\n", Report.Archived.size());
  }
  for (const auto &Record : Report.Archived) {
    AppendRecord(Out, Record, Names);
  }
  return Out;
}

}  // namespace pulsetrail
