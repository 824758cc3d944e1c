// The timeline of the emulated boots as text for people.
#include <algorithm>

#include <fmt/core.h>

#include "tools/common/boot_mode.h"
#include "tools/common/status.h"
#include "tools/emulate/report.h"
#include "tools/trail/decode.h"
#include "tools/trail/names.h"

namespace pulsetrail::emu {

namespace {
// Box drawing in ASCII, for a terminal whose locale is not UTF-8.
std::string AsciiLines(const std::string &Text) {
  std::string Out;
  for (size_t I = 0; I < Text.size();) {
    if (Text.compare(I, 3, "\u2500") == 0) {
      Out += '-';
      I += 3;
    } else if (Text.compare(I, 3, "\u2510") == 0 || Text.compare(I, 3, "\u2514") == 0 ||
               Text.compare(I, 3, "\u250C") == 0 || Text.compare(I, 3, "\u2518") == 0) {
      Out += '+';
      I += 3;
    } else {
      Out += Text[I++];
    }
  }
  return Out;
}

std::string BoxWaveform(const PulseReport &R, int Indent, size_t Width);
}  // namespace

std::string TextWaveform(const PulseReport &P, int Indent, size_t Width, bool Unicode) {
  std::string Out = BoxWaveform(P, Indent, Width);
  return Unicode ? Out : AsciiLines(Out);
}

namespace {
// Lines of N box-drawing strokes.
std::string Strokes(size_t N) {
  std::string S;
  for (size_t I = 0; I < N; ++I) S += "─";
  return S;
}

std::string BoxWaveform(const PulseReport &R, int Indent, size_t Width) {
  const Pulse &P = R.Line;
  std::string Pad(Indent, ' ');
  // The low stretch is 40 columns on 80 and wider, and loses what a
  // narrower terminal lacks, down to 8.
  const size_t Span = Width >= 80 ? 40 : std::max<size_t>(8, Width > 40 ? Width - 40 : 0);
  if (!P.Asserted) {
    return Pad + "PD reset " + Strokes(Span + 8) + " high, untouched\n";
  }
  if (!P.Released) {
    return Pad + "PD reset ────────┐\n" + Pad + "                 └" + Strokes(Span - 1) +
           " low, never released\n";
  }
  const uint64_t Hold = R.HoldTicks, Need = R.RequiredTicks;
  std::string Low(Span, ' ');
  std::string Line = Strokes(Span);
  std::string Out;
  Out += Pad + "PD reset ────────┐" + Low + "┌────────\n";
  Out += Pad + "                 └" + Line + "┘\n";
  // The times of the two edges, under them.
  std::string Fall = fmt::format("{:.3f} ms", R.AssertMs);
  std::string Rise = fmt::format("{:.3f} ms", R.ReleaseMs);
  size_t Gap = Span + 2 > Fall.size() + Rise.size() ? Span + 2 - Fall.size() - Rise.size() : 1;
  Out += Pad + std::string(17, ' ') + Fall + std::string(Gap, ' ') + Rise + "\n";
  std::string Verdict = R.Sufficient ? fmt::format("at least the {} ticks of 100 ms, {} over",
                                                   Grouped(Need), Grouped(Hold - Need))
                                     : fmt::format("SHORT of the {} ticks of 100 ms by {}",
                                                   Grouped(Need), Grouped(Need - Hold));
  // Narrower than 80, the verdict goes on a line of its own.
  Out +=
      Pad + fmt::format("                 low for {} ticks = {:.3f} ms:{}{}\n", Grouped(Hold),
                        R.HoldMs, Width >= 80 ? " " : "\n" + Pad + std::string(17, ' '), Verdict);
  return Out;
}
}  // namespace

namespace {

// Lays out one timeline line: ticks since the reset, the same moment in ms, then the text. The
// widths 13 and 9 match the "tick" and "ms" headings that FormatRunText prints and must change
// with them. They are minimum widths: 9,999,999,999 just fills the tick column, and a longer
// number pushes the text right.
std::string Row(uint64_t Tick, const MachineConfig &Cfg, const std::string &Text) {
  return fmt::format("  {:>13} {:>9.3f}  {}\n", Grouped(Tick - Cfg.TscStart),
                     TicksToMs(Tick - Cfg.TscStart, Cfg), Text);
}

// Every hardware access of a call, one per line, runs of counter reads
// folded into one.
std::string TraceLines(const MachineConfig &Cfg, const std::vector<TraceRow> &Rows) {
  std::string Out = fmt::format(
      "  {:>24}    every hardware access, in order{:>38}at       in                     "
      "instruction\n",
      "", "");
  for (const TraceRow &T : Rows) {
    Out += Row(T.Tick, Cfg,
               fmt::format("    {:<64} {:08X} {:<22} {}", T.What, T.Eip, T.Symbol, T.Instruction));
  }
  return Out;
}

// The fault, where it happened named from the map, and the registers.
std::string FaultLines(const StepReport &S, const Fault &F) {
  std::string Out =
      fmt::format("  FAULT: {}\n         at {}: {}\n", F.What, S.FaultAt, F.Instruction);
  for (int I = 0; I < 9; ++I) {
    Out += fmt::format("{}{}={:08X}{}", I % 5 == 0 ? "         " : "  ", Fault::REGISTER_NAMES[I],
                       F.Registers[I], I % 5 == 4 || I == 8 ? "\n" : "");
  }
  return Out;
}

// Adds the decoded trail to Out: a summary, the current record, then the archived ones in the
// order the decoder gives them, numbered from 1.
void AppendTrail(std::string &Out, const TrailReport &R, const NameTable *Names) {
  // Without a name table the column stays blank, while "?" means a table was given but does not
  // hold the fingerprint. When several names fit, the first is shown and marked ambiguous.
  auto Name = [&](const TrailRecord &Rec) -> std::string {
    if (Names == nullptr) return "";
    const auto &Found = LookupNames(*Names, Rec.Fingerprint);
    if (Found.empty()) return "?";
    std::string S = Found.front().Name;
    if (IsAmbiguous(Found)) S += " (ambiguous)";
    return S;
  };
  auto Line = [&](const std::string &Label, const TrailRecord &Rec) {
    const auto &F = Rec.Fingerprint;
    std::string Note;
    // The flags are tested separately, so a record can carry both notes. Its date and time are
    // printed even when flagged.
    if (Rec.Flags & TRAIL_RECORD_BAD_TIME) Note += "  impossible time";
    if (Rec.Flags & TRAIL_RECORD_UNINITIALISED) Note += "  not initialised";
    Out += fmt::format(
        "      {:<13}{:<13}{:02X} {:02X} {:02X} {:02X} {:02X}  {:02}/{:02} {:02}:{:02}{}\n", Label,
        Name(Rec), F[0], F[1], F[2], F[3], F[4], Rec.Month, Rec.Day, Rec.Hour, Rec.Minute, Note);
  };
  Out += fmt::format("  boot trail in extended CMOS: {}, {} earlier boot{} kept\n",
                     R.Initialised ? "initialised" : "NOT initialised", R.Count,
                     R.Count == 1 ? "" : "s");
  Line("this boot", R.Current);
  for (size_t I = 0; I < R.Archived.size(); ++I) {
    Line(I == 0 ? "archived 1" : fmt::format("archived {}", I + 1), R.Archived[I]);
  }
}

}  // namespace

std::string FittedRow(std::string Row, size_t Width) {
  if (Width >= 80 || Row.size() <= Width + 1) return Row;
  return Row.substr(0, Width - 3) + "...\n";
}

std::string WrappedRow(const std::string &Row, size_t Width) {
  if (Width >= 80 || Row.size() <= Width + 1) return Row;
  const size_t Indent = Row.find_first_not_of(' ');
  std::string Out, Line = Row.substr(0, Indent);
  size_t At = Indent;
  const size_t End = Row.find_last_not_of("\n") + 1;
  while (At < End) {
    size_t Next = Row.find(' ', At);
    if (Next == std::string::npos || Next > End) Next = End;
    const std::string Word = Row.substr(At, Next - At);
    if (Line.size() > Indent && Line.size() + 1 + Word.size() > Width) {
      Out += Line.substr(0, Line.find_last_not_of(' ') + 1) + "\n";
      Line = std::string(Indent, ' ');
    } else if (Line.size() > Indent) {
      Line += ' ';
    }
    Line += Word;
    At = Next + 1;
  }
  return Out + Line + "\n";
}

std::string FormatRunText(const RunReport &Report) {
  if (Report.Phase) return PhaseText(Report);
  const RunInfo &Info = Report.Info;
  const LoadedImage &Image = *Info.Image;
  const MachineConfig &Cfg = Info.Config;
  std::string Out;
  Out += fmt::format(
      "pulsetrail emulate: the flash image, run instruction by instruction on an "
      "emulated IA-32 platform\n");
  Out += fmt::format("  image     {}\n", Image.Path);
  Out += fmt::format(
      "            TE header at 0x{:08X}, image base 0x{:08X}, entry "
      "_ModuleEntryPoint at 0x{:08X}\n",
      Image.LoadAddress, Image.ImageBase, Image.EntryAddress());
  if (Image.PackedAddress != Image.LoadAddress) {
    Out += fmt::format(
        "            relocated: packed to run in place with its header at "
        "0x{:08X}\n",
        Image.PackedAddress);
  }
  std::string Symbols;
  for (const auto &[Name, Address] : Report.Symbols) {
    Symbols += fmt::format("{}{} 0x{:08X}", Symbols.empty() ? "" : ", ", Name, Address);
  }
  Out += fmt::format("  symbols   {}\n",
                     Symbols.empty() ? "no link map beside the image: only the entry point can be "
                                       "called, and its messages are not seen"
                                     : "from the link map: " + Symbols);
  Out += fmt::format(
      "  counter   CPUID 0x15 = EAX {} EBX {} ECX {}: {}\n", Cfg.Cpuid15Eax, Cfg.Cpuid15Ebx,
      Cfg.Cpuid15Ecx,
      Report.TscEnumerated
          ? fmt::format("{:.6g} MHz", Report.TscHz / 1e6)
          : fmt::format("not enumerated, the module assumes {:.6g} MHz", Report.TscHz / 1e6));
  Out += fmt::format("            {} tick per instruction, {} more per PAUSE; 100 ms = {} ticks\n",
                     Cfg.TicksPerInstruction, Grouped(Cfg.PauseTicks),
                     Grouped(Report.HoldTicksRequired));
  Out += fmt::format("  CMOS      {}\n", Info.CmosOrigin);

  Out += fmt::format(
      "  time      tick = virtual counter since the boot's reset, ms at the module's "
      "rate\n");

  for (size_t Bi = 0; Bi < Report.Boots.size(); ++Bi) {
    const PhaseReport &P = Report.Boots[Bi];
    const BootPart &B = *P.Boot;
    const RtcTime &T = B.Plan.Rtc;
    Out += fmt::format("\nBoot {}: {}, boot mode {}{}, RTC {:04}-{:02}-{:02} {:02}:{:02}:{:02}\n",
                       Bi + 1, B.Plan.Title, BootModeText(B.Plan.BootMode),
                       B.Plan.BootModeStatus ? fmt::format(", GetBootMode fails with {}",
                                                           StatusText(B.Plan.BootModeStatus))
                                             : "",
                       T.Year, T.Month, T.Day, T.Hour, T.Minute, T.Second);
    Out += fmt::format("  {:>13} {:>9}\n", "tick", "ms");
    for (const StepReport &S : B.Steps) {
      const CallResult &C = S.Outcome.Call;
      if (!S.Outcome.IsEntry) {
        std::string Text = S.Messages.empty() ? "" : Quoted(S.Messages.back());
        Out +=
            FittedRow(Row(C.TickStart, Cfg, fmt::format("TrailDebugPrint {}", Text)), Info.Width);
        Out += WrappedRow(fmt::format("  {:>24}    trail: {}; wrote {}\n", "",
                                      S.TrailEffect.empty() ? "untouched" : S.TrailEffect,
                                      S.RegistersText.empty() ? "nothing" : S.RegistersText),
                          Info.Width);
        if (Info.Trace) Out += TraceLines(Cfg, S.Trace);
        if (C.Failure) Out += FaultLines(S, *C.Failure);
        continue;
      }
      Out += Row(C.TickStart, Cfg, "_ModuleEntryPoint(FileHandle, PeiServices)");
      for (const Event &E : C.Events) {
        if (E.Kind == EventKind::GetBootMode) {
          Out += Row(
              E.Tick, Cfg,
              fmt::format("  GetBootMode -> {}, {}", BootModeText(E.Value), StatusText(E.Extra)));
        } else if (E.Kind == EventKind::Message) {
          Out +=
              FittedRow(Row(E.Tick, Cfg,
                            fmt::format("  message {} ({} characters)", Quoted(E.Text), E.Value)),
                        Info.Width);
        } else if (E.Kind == EventKind::PadWrite) {
          const char *Meaning =
              (E.Value & 1) ? "PD reset released, line high" : "PD reset asserted, line low";
          Out += Row(E.Tick, Cfg,
                     fmt::format("  pad 0x{:08X} <- 0x{:08X}  {}", E.Address, E.Value, Meaning));
        }
      }
      if (Info.Trace) Out += TraceLines(Cfg, S.Trace);
      if (C.Failure) {
        Out += FaultLines(S, *C.Failure);
        continue;
      }
      Out +=
          Row(C.TickEnd, Cfg,
              fmt::format("  returned 0x{:08X} {}{}; {} instructions, peak stack {} bytes", C.Eax,
                          StatusText(C.Eax), S.TouchedHardware ? "" : ", no hardware touched",
                          Grouped(C.Instructions), C.PeakStack));
      if (!C.CalleeSavedKept) {
        Out += "  WARNING: the entry did not keep EBX, ESI, EDI, EBP and ESP as cdecl requires\n";
      }
      Out += "\n" + TextWaveform(S.PdReset, 4, Info.Width, Info.Unicode);
      if (&S != &B.Steps.back()) Out += "\n";
    }
    if (B.Failed) {
      Out += "  the boot stopped at the fault; its later steps did not run\n";
    }
    if (Info.ShowTrail) AppendTrail(Out, P.Trail, Info.Names);
  }
  Out += fmt::format("\n{} boot{}, {} instructions emulated{}, peak stack {} bytes{}\n",
                     Report.Boots.size(), Report.Boots.size() == 1 ? "" : "s",
                     Grouped(Report.Instructions),
                     Info.Seconds > 0 ? fmt::format(" in {:.2f} s", Info.Seconds) : "",
                     Report.PeakStack, Report.AllRan ? "" : "; a FAULT stopped the run");
  return Out;
}

}  // namespace pulsetrail::emu
