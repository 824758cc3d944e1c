// A PEIM written from the PEI declarations alone (picheck), dispatched: the
// table header it finds, and each service call it makes with the status
// the declarations give for it, good arguments and refused ones alike.
#include <gtest/gtest.h>

#include "tools/emulate/pei_run.h"

namespace pulsetrail::emu {
namespace {

constexpr uint32_t OK = STATUS_SUCCESS, INVALID = STATUS_INVALID_PARAMETER,
                   NOT_FOUND = STATUS_NOT_FOUND, NO_ROOM = STATUS_OUT_OF_RESOURCES;

struct Case {
  const char *Service;
  uint32_t Status;
  const char *What;
};

// In the order picheck makes the calls.
const Case CASES[] = {
    {"InstallPpi", INVALID, "a NULL list"},
    {"InstallPpi", INVALID, "a descriptor without the PPI flag"},
    {"InstallPpi", OK, "a PPI"},
    {"ReInstallPpi", INVALID, "a NULL OldPpi"},
    {"ReInstallPpi", INVALID, "a NULL NewPpi"},
    {"ReInstallPpi", NOT_FOUND, "an OldPpi never installed"},
    {"ReInstallPpi", OK, "the installed PPI replaced"},
    {"LocatePpi", OK, "the replacement, with its descriptor"},
    {"LocatePpi", NOT_FOUND, "a GUID nobody installed"},
    {"LocatePpi", INVALID, "a NULL GUID"},
    {"LocatePpi", INVALID, "a NULL Ppi"},
    {"NotifyPpi", INVALID, "a NULL list"},
    {"NotifyPpi", INVALID, "a PPI descriptor, not a notification"},
    {"GetBootMode", INVALID, "a NULL BootMode"},
    {"GetBootMode", OK, "the mode"},
    {"SetBootMode", OK, "a new mode"},
    {"GetHobList", INVALID, "a NULL HobList"},
    {"GetHobList", OK, "the handoff HOB"},
    {"CreateHob", INVALID, "a NULL Hob"},
    {"CreateHob", INVALID, "a length shorter than a HOB header"},
    {"CreateHob", OK, "16 bytes"},
    {"FfsFindNextVolume", INVALID, "a NULL VolumeHandle"},
    {"FfsFindNextVolume", OK, "the first volume"},
    {"FfsFindNextVolume", NOT_FOUND, "volume 99"},
    {"FfsFindNextFile", INVALID, "a NULL FileHandle"},
    {"FfsFindNextFile", INVALID, "a NULL VolumeHandle"},
    {"FfsFindNextFile", OK, "the first PEIM"},
    {"FfsFindNextFile", NOT_FOUND, "past the last PEIM"},
    {"FfsFindSectionData", INVALID, "a NULL SectionData"},
    {"FfsFindSectionData", NOT_FOUND, "a section type the file lacks"},
    {"FfsFindSectionData", OK, "the TE image"},
    {"FindSectionData3", INVALID, "a NULL AuthenticationStatus"},
    {"FindSectionData3", NOT_FOUND, "a second TE section"},
    {"FindSectionData3", OK, "the first TE section"},
    {"FfsFindFileByName", INVALID, "a NULL FileName"},
    {"FfsFindFileByName", INVALID, "a NULL FileHandle"},
    {"FfsFindFileByName", NOT_FOUND, "a name no file has"},
    {"FfsFindFileByName", OK, "its own name"},
    {"FfsGetFileInfo", INVALID, "a NULL FileInfo"},
    {"FfsGetFileInfo", INVALID, "a handle that is no file"},
    {"FfsGetFileInfo", OK, "its own file"},
    {"FfsGetFileInfo2", OK, "its own file"},
    {"FfsGetVolumeInfo", INVALID, "a NULL VolumeInfo"},
    {"FfsGetVolumeInfo", INVALID, "a handle that is no volume"},
    {"FfsGetVolumeInfo", OK, "the volume"},
    {"AllocatePages", INVALID, "conventional memory"},
    {"AllocatePages", INVALID, "a NULL Memory"},
    {"AllocatePages", NO_ROOM, "more pages than are free"},
    {"AllocatePages", OK, "one page of boot-services data"},
    {"AllocatePool", INVALID, "a NULL Buffer"},
    {"AllocatePool", NO_ROOM, "a megabyte"},
    {"AllocatePool", OK, "16 bytes"},
    {"SetMem", OK, "the pool filled"},
    {"CopyMem", OK, "the pool copied"},
    {"ReportStatusCode", OK, "a progress code"},
};

TEST(PiServices, EveryCallReturnsTheStatusTheDeclarationsGive) {
  PeiRunResult R = RunPeiPhase(PT_PEIMS_PI_FV, {});
  ASSERT_EQ(R.Dispatch.Steps.size(), 1u);
  const EntryRun &Run = R.Dispatch.Steps[0].Run;
  ASSERT_EQ(Run.How, EntryRun::End::Returned) << Run.Detail;
  // A failed check inside the module comes back as 0x80000100 + its number.
  EXPECT_EQ(Run.Status, 0u) << "picheck's check " << (Run.Status & 0xFF) << " failed";

  std::vector<const ServiceCall *> Calls;
  for (const ServiceCall &C : R.Phase.Calls) {
    if (C.Module == "picheck") Calls.push_back(&C);
  }
  ASSERT_EQ(Calls.size(), std::size(CASES));
  for (size_t I = 0; I < Calls.size(); ++I) {
    const Case &C = CASES[I];
    EXPECT_STREQ(ServiceInfo(Calls[I]->Index).Name, C.Service) << "call " << I << ": " << C.What;
    EXPECT_EQ(Calls[I]->Status, C.Status)
        << C.Service << " with " << C.What << ": " << Calls[I]->Detail;
  }
  EXPECT_TRUE(R.Phase.Unsupported.empty());
}

}  // namespace
}  // namespace pulsetrail::emu
