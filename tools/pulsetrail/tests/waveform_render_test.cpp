// The SVG of the PD reset line, rendered to PNG with rsvg-convert as a
// viewer would: the default run and a quiet one, the axis counting from the
// boot's reset and starting at 0, no text over other text or over the plot.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tools/common/file_io.h"
#include "tools/pulsetrail/commands.h"

namespace pulsetrail {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path &P) {
  std::ifstream In(P, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

void Emulate(const std::vector<std::string> &Args) {
  CLI::App App;
  RegisterEmulateCommand(App);
  std::vector<std::string> Reversed(Args.rbegin(), Args.rend());
  Reversed.push_back("emulate");
  ::testing::internal::CaptureStdout();
  App.parse(Reversed);
  ::testing::internal::GetCapturedStdout();
}

// A text element's box, from its position, anchor and an estimate of its
// width (the renderer's sans-serif runs under 7 px a character at 12 px).
struct Box {
  double X0, Y0, X1, Y1;
  std::string Text;
};

std::vector<Box> TextBoxes(const std::string &Svg) {
  static const std::regex TEXT(R"re(<text x="([-0-9.]+)" y="([-0-9.]+)"([^>]*)>([^<]*)</text>)re");
  std::vector<Box> Boxes;
  for (auto It = std::sregex_iterator(Svg.begin(), Svg.end(), TEXT); It != std::sregex_iterator();
       ++It) {
    const std::smatch &M = *It;
    double X = std::stod(M[1]), Y = std::stod(M[2]);
    std::string Attributes = M[3], Text = M[4];
    double Size = Attributes.find("font-size=\"14\"") != std::string::npos ? 14 : 12;
    double Width =
        Text.size() * Size * (Attributes.find("bold") != std::string::npos ? 0.68 : 0.58);
    double Start = Attributes.find("middle") != std::string::npos ? X - Width / 2 : X;
    Boxes.push_back({Start, Y - Size * 0.8, Start + Width, Y + Size * 0.25, Text});
  }
  return Boxes;
}

// The horizontal stretches of the line drawn for each row ("M x y H x ...").
struct Segment {
  double X0, X1, Y;
};

std::vector<Segment> LineSegments(const std::string &Svg) {
  static const std::regex PATH(R"re(<path d="([^"]*)")re");
  std::vector<Segment> Out;
  for (auto It = std::sregex_iterator(Svg.begin(), Svg.end(), PATH); It != std::sregex_iterator();
       ++It) {
    std::istringstream D((*It)[1].str());
    std::string Op;
    double X = 0, Y = 0;
    while (D >> Op) {
      double V = 0;
      if (Op == "M") {
        D >> X >> Y;
      } else if (Op == "H") {
        D >> V;
        Out.push_back({std::min(X, V), std::max(X, V), Y});
        X = V;
      } else if (Op == "V") {
        D >> V;
        Y = V;
      }
    }
  }
  return Out;
}

class WaveformRender : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = fs::temp_directory_path() / ("pt-waveform-" + std::to_string(::getpid()));
    fs::create_directories(Dir);
  }
  void TearDown() override { fs::remove_all(Dir); }
  fs::path Dir;
};

TEST_F(WaveformRender, AxisFromResetAndNothingOverlaps) {
  const struct {
    const char *Name;
    std::vector<std::string> Args;
    int Rows;
    const char *Hold;  // a hold label, or null for a quiet run
  } Cases[] = {
      {"default", {}, 4, "low 100.0"},
      {"quiet", {"--mode", "normal"}, 1, nullptr},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    fs::path Svg = Dir / (std::string(Case.Name) + ".svg"),
             Png = Dir / (std::string(Case.Name) + ".png");
    std::vector<std::string> Args = {PT_FIRMWARE_DIR "/pulsetrail.fv", "--quiet", "--svg",
                                     Svg.string()};
    Args.insert(Args.end(), Case.Args.begin(), Case.Args.end());
    Emulate(Args);
    std::string Text = Slurp(Svg);

    // Rendered: rsvg-convert reads it and writes a PNG of the SVG's size.
    std::string Command =
        std::string(PT_RSVG_CONVERT) + " '" + Svg.string() + "' -o '" + Png.string() + "'";
    ASSERT_EQ(std::system(Command.c_str()), 0) << Command;
    std::string Image = Slurp(Png);
    ASSERT_GE(Image.size(), 24u);
    ASSERT_EQ(Image.substr(1, 3), "PNG");
    auto Be32 = [&](size_t At) {
      return (uint32_t(uint8_t(Image[At])) << 24) | (uint32_t(uint8_t(Image[At + 1])) << 16) |
             (uint32_t(uint8_t(Image[At + 2])) << 8) | uint32_t(uint8_t(Image[At + 3]));
    };
    std::smatch Size;
    ASSERT_TRUE(std::regex_search(Text, Size, std::regex(R"re(width="(\d+)" height="(\d+)")re")));
    const double Width = std::stod(Size[1]), Height = std::stod(Size[2]);
    EXPECT_EQ(Be32(16), uint32_t(Width));
    EXPECT_EQ(Be32(20), uint32_t(Height));

    // The axis counts from reset and starts at 0.
    EXPECT_NE(Text.find("ms since reset"), std::string::npos);
    std::vector<Box> Boxes = TextBoxes(Text);
    std::vector<std::string> Ticks;
    for (const Box &B : Boxes) {
      if (std::regex_match(B.Text, std::regex(R"(-?[0-9.e+-]+)"))) Ticks.push_back(B.Text);
    }
    ASSERT_GE(Ticks.size(), 3u);
    EXPECT_EQ(Ticks.front(), "0");
    for (const std::string &T : Ticks) EXPECT_EQ(T.find('-'), std::string::npos) << T;
    if (Case.Hold != nullptr) {
      EXPECT_NE(Text.find(Case.Hold), std::string::npos);
    } else {
      EXPECT_NE(Text.find("high: not touched"), std::string::npos);
    }

    // No text over other text, outside the picture, or across the line.
    std::vector<Segment> Lines = LineSegments(Text);
    EXPECT_EQ(Lines.empty(), false);
    for (size_t I = 0; I < Boxes.size(); ++I) {
      const Box &A = Boxes[I];
      EXPECT_TRUE(A.X0 >= 0 && A.X1 <= Width && A.Y0 >= 0 && A.Y1 <= Height) << A.Text;
      for (size_t J = I + 1; J < Boxes.size(); ++J) {
        const Box &B = Boxes[J];
        bool Overlap = A.X0 < B.X1 && B.X0 < A.X1 && A.Y0 < B.Y1 && B.Y0 < A.Y1;
        EXPECT_FALSE(Overlap) << "\"" << A.Text << "\" overlaps \"" << B.Text << "\"";
      }
      for (const Segment &L : Lines) {
        bool Crosses = A.X0 < L.X1 && L.X0 < A.X1 && A.Y0 < L.Y + 1 && L.Y - 1 < A.Y1;
        EXPECT_FALSE(Crosses) << "\"" << A.Text << "\" lies on the line at y " << L.Y;
      }
    }
  }
}

}  // namespace
}  // namespace pulsetrail
