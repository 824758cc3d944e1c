// The PD reset line of each boot as an SVG picture: one row per boot, time
// in milliseconds from the module's entry on a shared axis.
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
    Pulse P;
    uint64_t Start = 0, End = 0;
  };
  std::vector<RowData> Rows;
  double SpanMs = 1;
  for (size_t I = 0; I < Report.Boots.size(); ++I) {
    const BootReport &B = Report.Boots[I];
    for (const StepReport &S : B.Steps) {
      if (!S.Outcome.IsEntry) continue;
      RowData R{fmt::format("Boot {}: {}", I + 1, B.Plan.Title), S.PdReset,
                S.Outcome.Call.TickStart, S.Outcome.Call.TickEnd};
      SpanMs = std::max(SpanMs, TicksToMs(R.End - R.Start, Cfg));
      Rows.push_back(R);
    }
  }
  double Step = NiceStep(SpanMs * 1.1);
  double AxisMs = std::ceil(SpanMs * 1.1 / Step) * Step;
  // The axis begins one step before the entry, so that the line is seen
  // high before the module drives it.
  const double LeadMs = Step;
  const int Left = 170, Width = 640, RowHeight = 70, Top = 40;
  const int Height = Top + RowHeight * static_cast<int>(Rows.size()) + 50;
  auto X = [&](double Ms) { return Left + (Ms + LeadMs) / (AxisMs + LeadMs) * Width; };

  std::string Out = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{}\" height=\"{}\" "
      "font-family=\"sans-serif\" font-size=\"12\">\n",
      Left + Width + 40, Height);
  Out += fmt::format("<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n");
  Out += fmt::format("<text x=\"{}\" y=\"22\" font-size=\"14\" font-weight=\"bold\">PD reset line "
                     "(pad 0x{:08X}, bit 0), time from _ModuleEntryPoint</text>\n",
                     10, PAD_CFG_ADDRESS);
  for (size_t I = 0; I < Rows.size(); ++I) {
    const RowData &R = Rows[I];
    int High = Top + RowHeight * static_cast<int>(I) + 15, Low = High + 30;
    Out += fmt::format("<text x=\"10\" y=\"{}\">{}</text>\n", High + 20, Escape(R.Label));
    double EndMs = AxisMs;
    std::string Path;
    if (R.P.Asserted) {
      double A = X(TicksToMs(R.P.AssertTick - R.Start, Cfg));
      double B = R.P.Released ? X(TicksToMs(R.P.ReleaseTick - R.Start, Cfg)) : X(EndMs);
      Path = fmt::format("M {} {} H {:.2f} V {} H {:.2f}", Left, High, A, Low, B);
      if (R.P.Released) Path += fmt::format(" V {} H {:.2f}", High, X(EndMs));
      std::string Hold = R.P.Released
                             ? fmt::format("low {:.3f} ms ({} ticks)",
                                           TicksToMs(R.P.HoldTicks(), Cfg), Grouped(R.P.HoldTicks()))
                             : "low, never released";
      Out += fmt::format("<text x=\"{:.2f}\" y=\"{}\" text-anchor=\"middle\" fill=\"#a01010\">{}"
                         "</text>\n",
                         (A + B) / 2, Low - 8, Escape(Hold));
    } else {
      Path = fmt::format("M {} {} H {:.2f}", Left, High, X(EndMs));
      Out += fmt::format("<text x=\"{:.2f}\" y=\"{}\" fill=\"#555\">high: not touched</text>\n",
                         X(0) + 8, High + 16);
    }
    Out += fmt::format("<path d=\"{}\" fill=\"none\" stroke=\"#1060c0\" stroke-width=\"2\"/>\n",
                       Path);
  }
  int AxisY = Top + RowHeight * static_cast<int>(Rows.size()) + 5;
  Out += fmt::format("<line x1=\"{0:.2f}\" y1=\"{1}\" x2=\"{0:.2f}\" y2=\"{2}\" stroke=\"#999\" "
                     "stroke-dasharray=\"4 3\"/><text x=\"{0:.2f}\" y=\"{3}\" fill=\"#777\" "
                     "text-anchor=\"middle\">entry</text>\n",
                     X(0), Top + 5, AxisY, Top + 2);
  Out += fmt::format("<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" stroke=\"black\"/>\n", Left,
                     AxisY, Left + Width, AxisY);
  for (double Ms = -LeadMs; Ms <= AxisMs + Step / 2; Ms += Step) {
    Out += fmt::format("<line x1=\"{0:.2f}\" y1=\"{1}\" x2=\"{0:.2f}\" y2=\"{2}\" stroke=\"black\"/>"
                       "<text x=\"{0:.2f}\" y=\"{3}\" text-anchor=\"middle\">{4:g}</text>\n",
                       X(Ms), AxisY, AxisY + 5, AxisY + 18, Ms);
  }
  Out += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">ms (counter {:.6g} MHz)</text>\n",
                     Left + Width / 2, AxisY + 36, Report.TscHz / 1e6);
  Out += "</svg>\n";
  return Out;
}

}  // namespace pulsetrail::emu
