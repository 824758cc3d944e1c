// The PD reset line of each boot as an SVG picture: one row per boot, time
// in milliseconds from the boot's reset on a shared axis.
#include <algorithm>
#include <cmath>

#include <fmt/core.h>

#include "tools/emulate/report.h"

namespace pulsetrail::emu {

namespace {

std::string Escape(const std::string &S) {
  std::string Out;
  for (char C : S) {
    switch (C) {
      case '&': Out += "&amp;"; break;
      case '<': Out += "&lt;"; break;
      case '>': Out += "&gt;"; break;
      case '"': Out += "&quot;"; break;
      default: Out += C;
    }
  }
  return Out;
}

// A step of 1, 2 or 5 times a power of ten giving about six intervals.
double NiceStep(double Span) {
  double Raw = Span / 6, Power = std::pow(10.0, std::floor(std::log10(Raw)));
  for (double M : {1.0, 2.0, 5.0, 10.0}) {
    if (Raw <= M * Power) return M * Power;
  }
  return 10 * Power;
}

}  // namespace

std::string WaveformSvg(const RunReport &Report) {
  const MachineConfig &Cfg = Report.Info.Config;
  struct RowData {
    std::string Label;
    PulseReport P;
    uint64_t Start = 0, End = 0;  // the entry's call, in ticks since the boot's reset
  };
  std::vector<RowData> Rows;
  // Time counts from each boot's reset, as the text timeline does. A quiet
  // run lasts microseconds: the axis still starts at 0 and spans what ran.
  double SpanMs = 0.001;
  size_t LongestLabel = 0;
  for (size_t I = 0; I < Report.Boots.size(); ++I) {
    const BootPart &B = *Report.Boots[I].Boot;
    for (const StepReport &S : B.Steps) {
      if (!S.Outcome.IsEntry) continue;
      RowData R{fmt::format("Boot {}: {}", I + 1, B.Plan.Title), S.PdReset,
                S.Outcome.Call.TickStart - Cfg.TscStart, S.Outcome.Call.TickEnd - Cfg.TscStart};
      SpanMs = std::max(SpanMs, TicksToMs(R.End, Cfg));
      LongestLabel = std::max(LongestLabel, R.Label.size());
      Rows.push_back(R);
    }
  }
  double Step = NiceStep(SpanMs * 1.1);
  double AxisMs = std::ceil(SpanMs * 1.1 / Step) * Step;
  // Bands from the top: the title, the line saying what the axis counts,
  // then a row per boot, then the axis. The labels' column is as wide as
  // the longest label (about 7 px a character at 12 px).
  const int Left = 20 + 7 * static_cast<int>(LongestLabel), Width = 640, RowHeight = 70;
  const int TitleY = 24, SubtitleY = 44, Top = 64;
  const int Height = Top + RowHeight * static_cast<int>(Rows.size()) + 56;
  auto X = [&](double Ms) { return Left + Ms / AxisMs * Width; };
  auto Ms = [&](uint64_t Ticks) { return TicksToMs(Ticks, Cfg); };

  std::string Out = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{}\" height=\"{}\" "
      "font-family=\"sans-serif\" font-size=\"12\">\n",
      Left + Width + 40, Height);
  Out += fmt::format("<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n");
  Out += fmt::format(
      "<text x=\"10\" y=\"{}\" font-size=\"14\" font-weight=\"bold\">PD reset line "
      "(pad 0x{:08X}, bit 0)</text>\n",
      TitleY, PAD_CFG_ADDRESS);
  Out += fmt::format(
      "<text x=\"10\" y=\"{}\" fill=\"#555\">time from each boot's reset in ms, at the "
      "module's counter rate ({:.6g} MHz); dashed: _ModuleEntryPoint called</text>\n",
      SubtitleY, Report.TscHz / 1e6);
  for (size_t I = 0; I < Rows.size(); ++I) {
    const RowData &R = Rows[I];
    int High = Top + RowHeight * static_cast<int>(I) + 20, Low = High + 30;
    Out += fmt::format("<text x=\"10\" y=\"{}\">{}</text>\n", High + 20, Escape(R.Label));
    double Entry = X(Ms(R.Start));
    Out += fmt::format(
        "<line x1=\"{0:.2f}\" y1=\"{1}\" x2=\"{0:.2f}\" y2=\"{2}\" stroke=\"#999\" "
        "stroke-dasharray=\"4 3\"/>\n",
        Entry, High - 12, Low + 6);
    std::string Path;
    const Pulse &Line = R.P.Line;
    if (Line.Asserted) {
      double A = X(R.P.AssertMs);
      double B = Line.Released ? X(R.P.ReleaseMs) : X(AxisMs);
      Path = fmt::format("M {} {} H {:.2f} V {} H {:.2f}", Left, High, A, Low, B);
      if (Line.Released) Path += fmt::format(" V {} H {:.2f}", High, X(AxisMs));
      std::string Hold = Line.Released ? fmt::format("low {:.3f} ms ({} ticks)", R.P.HoldMs,
                                                     Grouped(R.P.HoldTicks))
                                       : "low, never released";
      // Inside the low stretch, above the low line, clear of both edges.
      Out += fmt::format(
          "<text x=\"{:.2f}\" y=\"{}\" text-anchor=\"middle\" fill=\"#a01010\">{}"
          "</text>\n",
          (A + B) / 2, Low - 8, Escape(Hold));
    } else {
      Path = fmt::format("M {} {} H {:.2f}", Left, High, X(AxisMs));
      Out += fmt::format("<text x=\"{:.2f}\" y=\"{}\" fill=\"#555\">high: not touched</text>\n",
                         Entry + 8, High + 18);
    }
    Out +=
        fmt::format("<path d=\"{}\" fill=\"none\" stroke=\"#1060c0\" stroke-width=\"2\"/>\n", Path);
  }
  int AxisY = Top + RowHeight * static_cast<int>(Rows.size()) + 10;
  Out += fmt::format("<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" stroke=\"black\"/>\n", Left,
                     AxisY, Left + Width, AxisY);
  for (double T = 0; T <= AxisMs + Step / 2; T += Step) {
    Out += fmt::format(
        "<line x1=\"{0:.2f}\" y1=\"{1}\" x2=\"{0:.2f}\" y2=\"{2}\" stroke=\"black\"/>"
        "<text x=\"{0:.2f}\" y=\"{3}\" text-anchor=\"middle\">{4:g}</text>\n",
        X(T), AxisY, AxisY + 5, AxisY + 18, T);
  }
  Out += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">ms since reset</text>\n",
                     Left + Width / 2, AxisY + 36);
  Out += "</svg>\n";
  return Out;
}

}  // namespace pulsetrail::emu
