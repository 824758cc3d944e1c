// The core's watch on the FV-info PPIs over plain memory: what it takes is
// bounded (volumes from modules, refusals kept), the core's own PPIs are
// not announcements, and the same volume is taken once.
#include <gtest/gtest.h>

#include "tools/emulate/announced_volumes.h"
#include "tools/emulate/fv_info.h"
#include "tools/image/bytes.h"
#include "tools/image/fv.h"
#include "tools/image/known_guids.h"

namespace pulsetrail::emu {
namespace {

constexpr uint32_t VOLUMES = 0x100000, PPIS = 0x800000;

// An FV-info PPI for Size bytes at Base, written at Ppi and installed by
// Module.
void Announce(PeiPhase &Phase, RegionMemory &Memory, uint32_t Ppi, uint32_t Base, uint32_t Size,
              const std::string &Module) {
  std::vector<uint8_t> B(FV_INFO_PPI_SIZE, 0);
  std::copy(FFS2_FILE_SYSTEM_GUID.Bytes.begin(), FFS2_FILE_SYSTEM_GUID.Bytes.end(), B.begin());
  Put32(B, 16, Base);
  Put32(B, 20, Size);
  Memory.Write(Ppi, B.data(), uint32_t(B.size()));
  Phase.Ppis.Install({Ppi + 0x100, PPI_FLAG_PPI | PPI_FLAG_TERMINATE_LIST,
                      GuidFromText(FV_INFO_PPI_GUID_TEXT), Ppi},
                     Module);
}

TEST(VolumeAnnouncements, BoundedOncePerVolumeAndNotTheCoresOwn) {
  const std::vector<uint8_t> Fv = BuildFirmwareVolume({}, nullptr);
  const uint32_t Stride = uint32_t(AlignUp(Fv.size(), 0x1000));
  constexpr uint32_t Copies = ANNOUNCED_VOLUME_LIMIT + 8;
  RegionMemory Memory;
  Memory.Add(VOLUMES, Stride * Copies, true, "the volumes");
  Memory.Add(PPIS, 0x10000, true, "the PPIs");
  for (uint32_t K = 0; K < Copies; ++K) {
    Memory.Write(VOLUMES + K * Stride, Fv.data(), uint32_t(Fv.size()));
  }
  PeiPhase Phase;
  VolumeAnnouncements Watch;
  // The core's own announcement is its own business; then the first volume
  // twice, then every volume once.
  Announce(Phase, Memory, PPIS, VOLUMES, uint32_t(Fv.size()), "PEI core");
  Announce(Phase, Memory, PPIS + 0x200, VOLUMES, uint32_t(Fv.size()), "a");
  Announce(Phase, Memory, PPIS + 0x200, VOLUMES, uint32_t(Fv.size()), "a");
  for (uint32_t K = 0; K < Copies; ++K) {
    Announce(Phase, Memory, PPIS + 0x400 + K * 0x200, VOLUMES + K * Stride, uint32_t(Fv.size()),
             "b");
  }
  Watch.Look(Phase, Memory, 1);
  const std::vector<AnnouncedVolume> Taken = Watch.Taken();
  ASSERT_EQ(Taken.size(), ANNOUNCED_VOLUME_LIMIT);
  EXPECT_EQ(Taken[0].Module, "a");
  EXPECT_EQ(Taken[0].Length, Fv.size());
  EXPECT_EQ(Taken[0].Bytes, Fv);
  EXPECT_EQ(Phase.Volumes.size(), ANNOUNCED_VOLUME_LIMIT);
  EXPECT_TRUE(Watch.Taken().empty());  // handed out once

  // "a"'s repeat, "b"'s of the first volume, then those past the limit.
  const std::vector<VolumeRefusal> &Refused = Watch.Refusals();
  ASSERT_EQ(Refused.size(), 2u + (Copies - ANNOUNCED_VOLUME_LIMIT));
  EXPECT_TRUE(Refused[0].Repeat);
  EXPECT_EQ(Refused[0].Times, 1u);
  EXPECT_EQ(Refused[1].Module, "b");
  EXPECT_TRUE(Refused[1].Repeat);
  for (size_t I = 2; I < Refused.size(); ++I) {
    EXPECT_FALSE(Refused[I].Repeat);
    EXPECT_NE(Refused[I].Reason.find("at most 32 volumes"), std::string::npos) << Refused[I].Reason;
  }

  // Refusals past their limit are counted, not kept.
  const size_t Before = Refused.size();
  for (uint32_t K = 0; K < VOLUME_REFUSAL_LIMIT; ++K) {
    Announce(Phase, Memory, PPIS + 0x8000 + K * 0x40, 0x10, 0x1000, "c");
  }
  Watch.Look(Phase, Memory, 2);
  EXPECT_EQ(Watch.Refusals().size(), VOLUME_REFUSAL_LIMIT);
  EXPECT_EQ(Watch.RefusalsLeftOut(), Before);
}

// Large announcements of memory that is not there: each is read at most
// once, and all of them together no more than the phase's bytes.
TEST(VolumeAnnouncements, TheBytesReadAreBounded) {
  RegionMemory Memory;
  Memory.Add(PPIS, 0x10000, true, "the PPIs");
  PeiPhase Phase;
  VolumeAnnouncements Watch;
  const uint32_t Count = uint32_t(ANNOUNCED_BYTES_LIMIT / ANNOUNCED_VOLUME_MAX_BYTES) + 2;
  for (uint32_t K = 0; K < Count; ++K) {
    Announce(Phase, Memory, PPIS + K * 0x200, 0x10000000 + K, ANNOUNCED_VOLUME_MAX_BYTES, "m");
  }
  Watch.Look(Phase, Memory, 1);
  const std::vector<VolumeRefusal> &Refused = Watch.Refusals();
  ASSERT_EQ(Refused.size(), Count);
  for (uint32_t K = 0; K < Count; ++K) {
    SCOPED_TRACE(K);
    const bool Read = K < Count - 2;
    EXPECT_EQ(Refused[K].Reason.find("is not all mapped memory") != std::string::npos, Read)
        << Refused[K].Reason;
    EXPECT_EQ(Refused[K].Reason.find("at most 64 MiB") != std::string::npos, !Read);
  }
  EXPECT_TRUE(Watch.Taken().empty());
}

}  // namespace
}  // namespace pulsetrail::emu
