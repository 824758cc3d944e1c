// inspect's default view of a board flash: one line per volume, file and
// section, fitted to the width asked for, ASCII when asked, the damage
// listed after the table one problem a line.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tools/image/flash.h"
#include "tools/image/flash_describe.h"
#include "tools/image/inspect_text.h"
#include "tools/image/tests/board_image.h"

namespace pulsetrail {
namespace {

std::vector<std::string> Lines(const std::string &Text) {
  std::vector<std::string> Out;
  std::istringstream In(Text);
  for (std::string L; std::getline(In, L);) Out.push_back(L);
  return Out;
}

size_t Columns(const std::string &T) {
  size_t N = 0;
  for (char C : T) N += (C & 0xC0) != 0x80;
  return N;
}

// The files and sections of the description, as the table must list them.
void CountNodes(const Json &J, size_t &Nodes) {
  for (const char *Key : {"files", "sections", "volumes"}) {
    if (!J.contains(Key)) continue;
    for (const Json &Child : J[Key]) {
      ++Nodes;
      CountNodes(Child, Nodes);
    }
  }
}

TEST(InspectText, OneLinePerNodeFittedToTheWidth) {
  std::vector<uint8_t> Board = test::BuildBoardImage();
  Board[test::BOARD_DATA_VOLUME + 50] ^= 1;  // the data volume's checksum: one problem
  const FlashImage I = ReadFlashImage(Board, "board.bin");
  Json D{{"path", "board.bin"}};
  D.update(DescribeFlashImage(I));
  size_t Nodes = D["regions"].size();
  for (const Json &R : D["regions"]) CountNodes(R, Nodes);

  const struct {
    size_t Width;
    bool Unicode;
    bool FullGuids;
  } Cases[] = {{80, true, false}, {80, false, false}, {60, true, false}, {200, true, true}};
  for (const auto &C : Cases) {
    SCOPED_TRACE(::testing::Message() << C.Width << (C.Unicode ? " UTF-8" : " ASCII"));
    const std::string Text = CompactDescriptionText(D, {C.Width, C.Unicode});
    const std::vector<std::string> All = Lines(Text);
    size_t Heading = 0;
    while (Heading < All.size() && All[Heading].rfind("OFFSET", 0) != 0) ++Heading;
    ASSERT_LT(Heading, All.size()) << Text;
    size_t Rows = 0;
    bool InDamage = false;
    for (size_t L = Heading; L < All.size(); ++L) {
      const std::string &Line = All[L];
      if (Line.rfind("Damage (1 error):", 0) == 0) InDamage = true;
      if (!InDamage) {
        EXPECT_LE(Columns(Line), C.Width) << Line;
        if (L > Heading && !Line.empty()) ++Rows;
      }
      if (!C.Unicode) {
        for (char Ch : Line) EXPECT_EQ(Ch & 0x80, 0) << Line;
      }
    }
    EXPECT_EQ(Rows, Nodes);
    EXPECT_TRUE(InDamage) << Text;
    // The problem in full on one line, whatever the width.
    EXPECT_NE(
        Text.find("  offset 0x00C00000: a volume header here is refused: volume Checksum: the "
                  "header's 16-bit words sum to 0xFFFF, expected 0\n"),
        std::string::npos)
        << Text;
    // The PEIMs by name from 80 columns on; their GUIDs whole where the
    // room allows.
    for (const char *Name : {"PeiCore", "PlatformPei", "MemoryInit"}) {
      if (C.Width >= 80) {
        EXPECT_NE(Text.find(Name), std::string::npos) << Name;
      }
    }
    EXPECT_EQ(Text.find(GuidText(test::BOARD_PLATFORM_PEIM)) != std::string::npos, C.FullGuids);
  }
}

}  // namespace
}  // namespace pulsetrail
