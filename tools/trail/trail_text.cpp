// The trail report as text for people: one line per record, names and
// warnings indented beneath it.
#include <fmt/core.h>

#include "tools/trail/decode.h"
#include "tools/trail/names.h"

namespace pulsetrail {

namespace {

// Writes a decoded report as indented text, built by appending to one string from top to bottom.
// FormatTrailText sets the order: source, trail state, loaded names, previous boot, current
// record, archived records. AppendRecord prints each record with its warnings and matching modules
// beneath, and PreviousBootText words the newest archived one as a sentence. That sentence points
// the reader to warnings "below", so it has to come before the record list.
constexpr std::string_view INDENT = "          ";

std::string SourceText(const TrailReport &Report) {
  switch (Report.Source) {
    case TrailSource::Bank256: return "256-byte dump of the extended CMOS bank, register = offset";
    case TrailSource::Upper128: return "128-byte dump of extended CMOS registers 0x80-0xFF";
    case TrailSource::Live:
      // Live is tested before it is dereferenced, so a live source without read details gets the
      // ports wording.
      return Report.Live && Report.Live->ThroughDriver
                 ? "live extended CMOS registers, through the kernel's CMOS driver"
                 : "live extended CMOS registers, ports 0x72/0x73";
  }
  return "";
}

// Lists just the fields whose flag is set, with their raw values: month 13 and minute 61, both
// flagged, give "month 13, minute 61". No flag gives an empty string.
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
    // The cast matters where char is signed: bytes from 0x80 up would be negative, count as below
    // 0x20, and turn every non-ASCII UTF-8 name into question marks.
    if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F) {
      C = '?';
    }
  }
  return Out;
}

// Who the fingerprint belongs to, in a sentence.
std::string ModuleWords(const TrailRecord &Record, const NameTable *Names) {
  const auto &F = Record.Fingerprint;
  std::string Fingerprint =
      fmt::format("{:02X} {:02X} {:02X} {:02X} {:02X}", F[0], F[1], F[2], F[3], F[4]);
  if (Names == nullptr) {
    return fmt::format("the module with fingerprint {} (--fv or --names would name it)",
                       Fingerprint);
  }
  const auto &Modules = LookupNames(*Names, Record.Fingerprint);
  if (Modules.empty()) {
    return fmt::format("the module with fingerprint {} (no known module has it)", Fingerprint);
  }
  std::string Out;
  // A fingerprint keeps four GUID bytes and a one-byte sum, so different GUIDs can share it. All
  // matches are named, as in "A or B", rather than picking one.
  for (size_t I = 0; I < Modules.size(); ++I) {
    Out += (I == 0 ? "" : " or ") + Printable(Modules[I].Name);
  }
  return Out;
}

std::string PreviousBootText(const TrailReport &Report, const NameTable *Names) {
  // Tested before the slot number, so that an uninitialised trail is not described as one that
  // began with the current boot.
  if (!Report.Initialised) {
    return "No boot is recorded: the trail is not initialised.\n";
  }
  if (Report.PreviousBootSlot == 0) {
    return "No earlier boot is recorded (register 0x99 holds 0): the trail began with the current "
           "boot.\n";
  }
  // Slots fill upwards from 1, so with a count of 2 the newest archived boot is slot 2, the last
  // element. The return above keeps back() off an empty list, provided the decoder sets a nonzero
  // slot only when it archived a record.
  const TrailRecord &Record = Report.Archived.back();
  std::string Out = fmt::format(
      "The boot before this one ended after entering {} at {:02}/{:02} {:02}:{:02} (slot {}, the "
      "newest archived "
      "boot): if that boot hung, this is where.\n",
      ModuleWords(Record, Names), Record.Month, Record.Day, Record.Hour, Record.Minute,
      Record.Slot);
  // Either flag is enough. The reason itself is printed by AppendRecord when the same record comes
  // up in the archived list.
  if ((Record.Flags & (TRAIL_RECORD_COUNT_INVALID | TRAIL_RECORD_BAD_TIME)) != 0) {
    Out += "That record is untrusted (see below).\n";
  }
  return Out;
}

void AppendRecord(std::string &Out, const TrailRecord &Record, const NameTable *Names) {
  const auto &F = Record.Fingerprint;
  Out += fmt::format(
      "  slot {}  {:02X} {:02X} {:02X} {:02X} {:02X}  {:02}/{:02} {:02}:{:02}  extra 0x{:02X}\n",
      Record.Slot, F[0], F[1], F[2], F[3], F[4], Record.Month, Record.Day, Record.Hour,
      Record.Minute, Record.Extra);
  // The warnings are independent tests, not alternatives, so one record can collect several.
  if ((Record.Flags & TRAIL_RECORD_UNINITIALISED) != 0) {
    Out += fmt::format("{}untrusted: the trail is not initialised, so this is no record\n", INDENT);
  }
  if ((Record.Flags & TRAIL_RECORD_COUNT_INVALID) != 0) {
    Out += fmt::format("{}untrusted: the count register is out of range\n", INDENT);
  }
  // Five bits of hour reach 31 and six bits of minute reach 63, so the packed registers can hold
  // times no clock shows: 08 3D unpacks to day 1, hour 0, minute 61.
  if ((Record.Flags & TRAIL_RECORD_BAD_TIME) != 0) {
    const auto &T = Record.TimeRegisters;
    Out += fmt::format("{}impossible time, shown raw: {} (registers {:02X} {:02X} {:02X})\n",
                       INDENT, TimeProblems(Record), T[0], T[1], T[2]);
  }
  if (Names == nullptr) {
    return;
  }
  const auto &Modules = LookupNames(*Names, Record.Fingerprint);
  if (Modules.empty()) {
    Out += fmt::format("{}no known module has this fingerprint\n", INDENT);
    return;
  }
  // This line only adds a warning; the loop below still lists every match, with its GUID to tell
  // modules of the same name apart.
  if (IsAmbiguous(Modules)) {
    Out += fmt::format("{}ambiguous: {} modules share this fingerprint\n", INDENT, Modules.size());
  }
  for (const auto &Module : Modules) {
    Out += fmt::format("{}{}  {}\n", INDENT, Printable(Module.Name), Module.Guid);
  }
}

}  // namespace

// Names may be null, which drops the "Names:" line and the module lines under each record. An
// empty Origin only shortens the heading.
std::string FormatTrailText(const TrailReport &Report, const NameTable *Names,
                            std::string_view Origin) {
  std::string Out;
  if (Origin.empty()) {
    Out += fmt::format("Boot trail ({})\n", SourceText(Report));
  } else {
    Out += fmt::format("Boot trail from {} ({})\n", Origin, SourceText(Report));
  }
  if (Report.Live) {
    const TrailLiveRead &Live = *Report.Live;
    // The two choices mirror each other: whichever way was used is named first and the other one
    // second, so WhyUnused always explains the second.
    Out +=
        fmt::format("Read through {}; {} not used: {}\n",
                    Live.ThroughDriver ? "the kernel's CMOS driver" : Live.Path,
                    Live.ThroughDriver ? Live.Unused : "the kernel's CMOS driver", Live.WhyUnused);
  }

  if (!Report.Initialised) {
    Out +=
        "Trail: not initialised (register 0x98 holds 0x00): no boot has recorded an entry since "
        "the CMOS was "
        "cleared; the registers below are shown raw\n";
  } else if (Report.InitFlag != 1) {
    // StartNewBoot clears the trail only when the flag is 0, so any other value, 0xFF for
    // instance, counts as initialised and is merely pointed out.
    Out += fmt::format(
        "Trail: initialised (register 0x98 holds 0x{:02X}, where the module writes 0x01)\n",
        Report.InitFlag);
  } else {
    Out += "Trail: initialised\n";
  }
  if (Names != nullptr) {
    std::string Loaded;
    for (const auto &Source : Names->Sources) {
      Loaded += fmt::format("{}{} from {} ({})", Loaded.empty() ? "" : ", ", Source.Count,
                            Source.Path, Source.Kind);
    }
    Out += fmt::format("Names: {}\n", Loaded.empty() ? "none loaded" : Loaded);
  }
  Out += PreviousBootText(Report, Names);

  Out +=
      "\nCurrent boot, last module entered (fingerprint, month/day hour:minute, extra register):\n";
  // Printed even for an uninitialised trail, since the raw registers may still be of use; the
  // record's flag then adds the warning.
  AppendRecord(Out, Report.Current, Names);

  Out += "\n";
  // Tested before the empty list, because an invalid count says nothing about how many boots are
  // held. StartNewBoot treats a count past 3 as a full history and leaves it alone, so a count of
  // 5 stays 5 while slots 1 to 3 keep shifting.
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
  // CopyTrailSlot moves the extra register along with the rest: with a count of 0, a value in slot
  // 0's 0xCF turns up in slot 1's 0xDF after the next boot starts.
  Out += fmt::format(
      "\nextra: the ninth register of each slot (0x{:02X}, 0x{:02X}, 0x{:02X}, 0x{:02X} for slots "
      "0-3). The module "
      "never puts a value of its own there: it clears slot 0's when the trail starts and carries "
      "it into the "
      "history with the rest of the slot, so anything but 0x00 was written by other firmware.\n",
      TrailExtraRegister(0), TrailExtraRegister(1), TrailExtraRegister(2), TrailExtraRegister(3));
  return Out;
}

}  // namespace pulsetrail
