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

// A descriptor a module reinstalls is an announcement too; one of another
// PPI is not.
TEST(VolumeAnnouncements, AReinstalledFvInfoPpiAnnouncesItsVolume) {
  const std::vector<uint8_t> Fv = BuildFirmwareVolume({}, nullptr);
  RegionMemory Memory;
  Memory.Add(VOLUMES, uint32_t(Fv.size()), true, "the volume");
  Memory.Add(PPIS, 0x1000, true, "the PPIs");
  Memory.Write(VOLUMES, Fv.data(), uint32_t(Fv.size()));
  std::vector<uint8_t> B(0x100, 0);
  const Guid Info = GuidFromText(FV_INFO_PPI_GUID_TEXT);
  auto Descriptor = [&](uint32_t At, const Guid &Name, uint32_t Ppi) {
    std::vector<uint8_t> D(28, 0);
    Put32(D, 0, PPI_FLAG_PPI | PPI_FLAG_TERMINATE_LIST);
    Put32(D, 4, At + 12);
    Put32(D, 8, Ppi);
    std::copy(Name.Bytes.begin(), Name.Bytes.end(), D.begin() + 12);
    Memory.Write(At, D.data(), uint32_t(D.size()));
  };
  std::copy(FFS2_FILE_SYSTEM_GUID.Bytes.begin(), FFS2_FILE_SYSTEM_GUID.Bytes.end(), B.begin());
  Put32(B, 16, VOLUMES);
  Put32(B, 20, uint32_t(Fv.size()));
  Memory.Write(PPIS + 0x800, B.data(), FV_INFO_PPI_SIZE);
  Descriptor(PPIS, GuidFromText("00000000-0000-0000-0000-000000000001"), PPIS + 0x800);
  Descriptor(PPIS + 0x40, Info, PPIS + 0x800);
  PeiPhase Phase;
  Phase.Module = "r";
  VolumeAnnouncements Watch;
  Watch.LookAtReinstalled(Phase, Memory, PPIS, 1);
  EXPECT_TRUE(Watch.Taken().empty());
  Watch.LookAtReinstalled(Phase, Memory, PPIS + 0x40, 1);
  const std::vector<AnnouncedVolume> Taken = Watch.Taken();
  ASSERT_EQ(Taken.size(), 1u);
  EXPECT_EQ(Taken[0].Module, "r");
  EXPECT_EQ(Taken[0].Base, VOLUMES);
  EXPECT_EQ(Phase.Volumes, std::vector<uint32_t>{VOLUMES});
  EXPECT_TRUE(Watch.Refusals().empty());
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
