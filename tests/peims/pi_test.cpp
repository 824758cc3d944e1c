// A PEIM written from the PEI declarations alone (picheck), dispatched: the
// table header it finds, and each service call it makes with the status
// the declarations give for it, good arguments and refused ones alike.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "tools/emulate/report.h"
#include "tools/emulate/run_report.h"
#include "tools/emulate/pei_run.h"

namespace pulsetrail::emu {
namespace {

// The run's report of a phase, as emulate --dispatch builds it.
RunReport PhaseReportOf(const PeiRunResult &R, const PeiRunOptions &O) {
  RunInfo Info;
  Info.CmosOrigin = "fresh";
  return BuildPhaseRunReport(Info, O, R);
}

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
    {"FreePages", INVALID, "an address off a page"},
    {"FreePages", INVALID, "no pages"},
    {"FreePages", NOT_FOUND, "a page below the one given"},
    {"FreePages", NOT_FOUND, "more pages than were given"},
    {"FreePages", OK, "the page given"},
    {"FreePages", NOT_FOUND, "the same page again"},
    {"AllocatePages", OK, "one page again: the one freed"},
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

TEST(PiInterfaces, CpuIoAndPciConfigurationReachTheDeviceMap) {
  PeiRunOptions O;
  O.Ports = {PortSpec{0x80, PortRole::Post}};
  O.Mmio = {{0xFED00000, 0x1000, MmioRole::Log, "the logged range"}};
  PciDeviceSpec Lpc;
  Lpc.Device = 0x1F;
  Lpc.Config.assign(PCI_EXPRESS_CONFIG_SIZE, 0);
  const uint8_t Identity[4] = {0x34, 0x12, 0x78, 0x56}, Extended[4] = {0x0D, 0xF0, 0xFE, 0xCA};
  std::copy(Identity, Identity + 4, Lpc.Config.begin());
  std::copy(Extended, Extended + 4, Lpc.Config.begin() + 0x100);
  PciDeviceSpec Logged;
  Logged.Device = 2;
  Logged.LogOnly = true;
  O.Pci = {Lpc, Logged};
  PeiRunResult R = RunPeiPhase(PT_PEIMS_IO_FV, O);
  ASSERT_EQ(R.Dispatch.Steps.size(), 1u);
  const EntryRun &Run = R.Dispatch.Steps[0].Run;
  ASSERT_EQ(Run.How, EntryRun::End::Returned) << Run.Detail;
  EXPECT_EQ(Run.Status, 0u) << "iocheck's check " << (Run.Status & 0xFF) << " failed";

  std::vector<uint8_t> Post;
  std::vector<std::string> Pci, Mmio;
  for (const sim::Access &D : R.Devices) {
    const bool Write = D.Kind == sim::AccessKind::PciWrite || D.Kind == sim::AccessKind::MmioWrite;
    const std::string Access =
        fmt::format("{} 0x{:X} {} 0x{:X}", Write ? "write" : "read", D.Address, D.Size, D.Value);
    if (D.Kind == sim::AccessKind::PostCode) Post.push_back(uint8_t(D.Value));
    if (D.Kind == sim::AccessKind::PciRead || D.Kind == sim::AccessKind::PciWrite)
      Pci.push_back(Access);
    if (D.Kind == sim::AccessKind::MmioRead || D.Kind == sim::AccessKind::MmioWrite)
      Mmio.push_back(Access);
  }
  // The vendor ID's low byte as the PPI read it and as the ports did.
  EXPECT_EQ(Post, (std::vector<uint8_t>{0x11, 0x12, 0x13, 0x34, 0x34}));
  // Every configuration cycle of a named function, as bus/device/function
  // and register; the empty slot at 01:00.0 leaves none.
  const uint32_t Lpc12 = 0x1F << 15, Slot2 = 2 << 15;
  EXPECT_EQ(Pci, (std::vector<std::string>{
                     fmt::format("read 0x{:X} 2 0x1234", Lpc12),
                     fmt::format("read 0x{:X} 2 0x1234", Lpc12),
                     fmt::format("write 0x{:X} 4 0xA5A5A5A5", Lpc12 | 0x40),
                     fmt::format("read 0x{:X} 4 0xA5A5A5A5", Lpc12 | 0x40),
                     fmt::format("read 0x{:X} 4 0xA5A5A5A5", Lpc12 | 0x40),
                     fmt::format("write 0x{:X} 4 0xA5A5A50F", Lpc12 | 0x40),
                     fmt::format("read 0x{:X} 4 0xA5A5A50F", Lpc12 | 0x40),
                     fmt::format("read 0x{:X} 4 0xCAFEF00D", Lpc12 | 0x100),
                     fmt::format("read 0x{:X} 4 0xFFFFFFFF", Slot2),
                 }));
  EXPECT_EQ(Mmio, (std::vector<std::string>{
                      "write 0xFED00000 4 0x12345678", "read 0xFED00000 4 0x12345678",
                      "write 0xFED00008 4 0x55667788", "write 0xFED0000C 4 0x11223344",
                      "read 0xFED00008 4 0x55667788", "read 0xFED0000C 4 0x11223344"}));
}

// piwalk, a PEIM that walks every service and both I/O PPIs as the PEI
// declarations give them, checks each result itself and writes a line to
// COM1 for each that does not hold; then hello. Its dispatch notification
// runs after piwalk returns and before hello, once for the install and once
// for the reinstall of its PPI.
TEST(PiServices, AWalkOfEveryServiceFromTheDeclarationsFindsNothingAmiss) {
  PeiRunOptions O;
  O.Ports = {PortSpec{0x80, PortRole::Post}, PortSpec{0x3F8, PortRole::Uart}};
  O.AnnounceCore = false;
  PciDeviceSpec Lpc;
  Lpc.Device = 0x1F;
  Lpc.Config.assign(PCI_CONFIG_SIZE, 0);
  const uint8_t Identity[4] = {0x34, 0x12, 0x78, 0x56};
  std::copy(Identity, Identity + 4, Lpc.Config.begin());
  O.Pci = {Lpc};
  PeiRunResult R = RunPeiPhase(PT_PEIMS_PIWALK_FV, O);
  EXPECT_EQ(R.Uart,
            "piwalk: done\r\n"
            "piwalk: dispatch notification done\r\n"
            "piwalk: dispatch notification done\r\n"
            "hello from a PEIM\r\n");
  std::vector<std::string> Runs;
  for (const PeiCall &C : R.Calls) {
    Runs.push_back(R.Layout.Modules[C.Module].File.Label() + " " + C.What);
    EXPECT_FALSE(C.Call.Failure) << Runs.back() << ": " << C.Call.Failure->What;
  }
  const std::string Notify = "piwalk notify C04B7A52-19E3-4F0D-8B66-2D71E409A35C of piwalk";
  EXPECT_EQ(Runs, (std::vector<std::string>{"piwalk _ModuleEntryPoint", Notify, Notify,
                                            "hello _ModuleEntryPoint"}));
  ASSERT_EQ(R.Dispatch.Steps.size(), 2u);
  EXPECT_EQ(R.Dispatch.Steps[0].Run.Status, 0u);
  // The database and the notification list filled in a loop: refused at
  // their caps, each loop one folded entry of the service log.
  EXPECT_EQ(R.Phase.Ppis.Installed().size(), PPI_LIMIT);
  EXPECT_EQ(R.Phase.Ppis.Notifications().size(), NOTIFICATION_LIMIT);
  EXPECT_EQ(R.Phase.CallsLeftOut, 0u);
  EXPECT_TRUE(R.Phase.Unsupported.empty());
}

// The memory phase, in the order the calls are made: shadowed asks to run
// again; meminit registers for the memory-discovered notification and
// installs memory; once it returns, its notification runs and shadowed runs
// again from permanent memory; shadowed32, dispatched after the switch,
// asks too and runs again at once.
const Case MEMORY_CASES[] = {
    {"RegisterForShadow", OK, "shadowed: its own file"},
    {"RegisterForShadow", STATUS_ALREADY_STARTED, "shadowed: a second time"},
    {"RegisterForShadow", NOT_FOUND, "shadowed: a handle that is no file"},
    {"NotifyPpi", OK, "meminit: the memory-discovered notification"},
    {"InstallPeiMemory", INVALID, "meminit: an empty range"},
    {"InstallPeiMemory", INVALID, "meminit: memory the board does not have"},
    {"InstallPeiMemory", OK, "meminit: 16 MiB at 16 MiB"},
    {"InstallPeiMemory", INVALID, "meminit: a second install"},
    {"LocatePpi", NOT_FOUND, "meminit: the memory PPI, before it returns"},
    {"AllocatePages", OK, "meminit: a page, still from the heap"},
    {"GetHobList", OK, "meminit's notification: the moved list"},
    {"AllocatePool", OK, "meminit's notification: a pool from permanent memory"},
    {"RegisterForShadow", STATUS_ALREADY_STARTED, "shadowed, second run"},
    {"GetHobList", OK, "shadowed, second run: where it runs"},
    {"LocatePpi", OK, "shadowed, second run: the memory PPI"},
    {"AllocatePages", OK, "shadowed, second run: two pages"},
    {"GetHobList", OK, "shadowed, second run: where the pages are"},
    {"RegisterForShadow", OK, "shadowed32: its own file, after the switch"},
    {"RegisterForShadow", STATUS_ALREADY_STARTED, "shadowed32: a second time"},
    {"RegisterForShadow", NOT_FOUND, "shadowed32: a handle that is no file"},
    {"RegisterForShadow", STATUS_ALREADY_STARTED, "shadowed32, second run"},
    {"GetHobList", OK, "shadowed32, second run: where it runs"},
    {"LocatePpi", OK, "shadowed32, second run: the memory PPI"},
    {"AllocatePages", OK, "shadowed32, second run: two pages"},
    {"GetHobList", OK, "shadowed32, second run: where the pages are"},
};

TEST(PiMemory, InstallThenNotificationShadowedRunsAndTheHobListGrown) {
  PeiRunOptions O;
  O.Ports = {PortSpec{0x80, PortRole::Post}, PortSpec{0x3F8, PortRole::Uart}};
  O.AnnounceCore = false;
  PeiRunResult R = RunPeiPhase(PT_PEIMS_MEMORY_FV, O);
  // A failed check in a module comes back as 0x80000100 + its number.
  std::vector<std::string> Runs;
  for (const PeiCall &C : R.Calls) {
    const std::string Module = R.Layout.Modules[C.Module].File.Label();
    Runs.push_back(Module + " " + (C.What.rfind("notify ", 0) == 0 ? "notify" : C.What));
    EXPECT_FALSE(C.Call.Failure) << Runs.back() << ": " << C.Call.Failure->What;
    EXPECT_EQ(C.Call.Eax, 0u) << Runs.back() << ": check " << (C.Call.Eax & 0xFF) << " failed";
  }
  ASSERT_EQ(R.Shadowed.size(), 2u);
  const uint32_t Copy = R.Shadowed[0].Address, Copy32 = R.Shadowed[1].Address;
  const std::string Again = "_ModuleEntryPoint again, from permanent memory at ";
  EXPECT_EQ(Runs,
            (std::vector<std::string>{
                "shadowed _ModuleEntryPoint", "meminit _ModuleEntryPoint", "meminit notify",
                fmt::format("shadowed {}0x{:08X}", Again, Copy), "shadowed32 _ModuleEntryPoint",
                fmt::format("shadowed32 {}0x{:08X}", Again, Copy32), "hello _ModuleEntryPoint"}));
  EXPECT_EQ(R.Calls[2].What, "notify F894643D-C449-42D1-8EA8-85BDD8C65BDE of meminit");
  for (const ShadowRun &S : R.Shadowed) {
    EXPECT_TRUE(S.Problem.empty()) << S.Problem;
    EXPECT_GE(S.Address, 0x01000000u);
    EXPECT_LT(S.Address, 0x02000000u);
    EXPECT_EQ(S.Run.How, EntryRun::End::Returned) << S.Run.Detail;
    // The copy kept is the one that ran: its entry within the range named.
    EXPECT_EQ(S.Copy.ImageBase, S.Address);
    EXPECT_GT(S.Copy.EntryAddress(), S.Address);
    EXPECT_LT(S.Copy.EntryAddress(), uint64_t(S.Address) + S.Size);
    EXPECT_LE(uint64_t(S.Address) + S.Size, 0x02000000u);
  }
  // The two copies' pages do not overlap.
  EXPECT_TRUE(Copy32 + R.Shadowed[1].Size <= Copy || Copy + R.Shadowed[0].Size <= Copy32);

  std::vector<const ServiceCall *> Calls;
  for (const ServiceCall &C : R.Phase.Calls) {
    if (C.Module == "shadowed" || C.Module == "meminit" || C.Module == "shadowed32")
      Calls.push_back(&C);
  }
  ASSERT_EQ(Calls.size(), std::size(MEMORY_CASES));
  for (size_t I = 0; I < Calls.size(); ++I) {
    const Case &C = MEMORY_CASES[I];
    EXPECT_STREQ(ServiceInfo(Calls[I]->Index).Name, C.Service) << "call " << I << ": " << C.What;
    EXPECT_EQ(Calls[I]->Status, C.Status) << C.What << ": " << Calls[I]->Detail;
  }

  // The switch: the list moved from the heap to the installed range, and
  // grown since by what the modules took from there.
  ASSERT_TRUE(R.Switch);
  EXPECT_EQ(R.Switch->InstalledBy, "meminit");
  EXPECT_EQ(R.Switch->Base, 0x01000000u);
  EXPECT_EQ(R.Switch->Length, 0x01000000u);
  EXPECT_EQ(R.Switch->Before.Address, PEI_HEAP_BASE);
  EXPECT_EQ(R.Switch->After.Address, 0x01000000u);
  // The PHIT, the range's resource descriptor, meminit's page; then the
  // pool of the memory PPI's descriptor.
  EXPECT_EQ(R.HobsAtStart.Hobs, 1u);
  EXPECT_EQ(R.Switch->Before.Hobs, 3u);
  EXPECT_EQ(R.Switch->After.Hobs, 4u);
  // The stack calls run on from the switch on; the notification's pool;
  // each copy's pages and the two pages each second run took.
  EXPECT_EQ(R.HobsAtEnd.Hobs, 10u);
  EXPECT_EQ(R.HobsAtEnd.Address, 0x01000000u);
  EXPECT_TRUE(R.Phase.Unsupported.empty());

  // The report says who installed what, how the list moved and grew, and
  // which modules ran again; the timeline has the switch where it was made.
  const std::string Text = FormatRunText(PhaseReportOf(R, O));
  for (const std::string &Line : {
           std::string("  permanent memory (the board has 64 MiB at 0x00100000-0x040FFFFF)\n"
                       "    installed by meminit: 16 MiB at 0x01000000-0x01FFFFFF\n"),
           fmt::format("HOB list     3 HOBs, {} bytes at 0xFEF80000 when meminit returned\n",
                       R.Switch->Before.Bytes),
           fmt::format("    shadowed     run again from permanent memory at 0x{:08X}: returned "
                       "EFI_SUCCESS",
                       Copy),
           fmt::format(" instructions (its copy 0x{:08X}-0x{:08X})\n", Copy32,
                       Copy32 + R.Shadowed[1].Size - 1),
           std::string("meminit      returned EFI_SUCCESS\n"),
       }) {
    EXPECT_NE(Text.find(Line), std::string::npos) << Line << "\nnot in\n" << Text;
  }
  // The JSON names each copy's range by its address and size.
  const Json Shadowed = RunJson(PhaseReportOf(R, O))["permanent_memory"]["shadowed"];
  ASSERT_EQ(Shadowed.size(), 2u);
  EXPECT_EQ(Shadowed[0]["size"], R.Shadowed[0].Size);
  EXPECT_EQ(Shadowed[1]["size"], R.Shadowed[1].Size);
  const size_t Returned = Text.find("meminit      returned EFI_SUCCESS\n");
  const size_t Switch = Text.find(
      "PEI core     permanent memory in use: the HOB list moved to "
      "0x01000000, the memory-discovered PPI installed\n");
  const size_t Notified = Text.find("meminit      notify F894643D");
  EXPECT_LT(Returned, Switch);
  EXPECT_LT(Switch, Notified);
  EXPECT_NE(Notified, std::string::npos);
}

TEST(PiMemory, WhatWasLeftInTemporaryRamIsFoundInPermanentMemory) {
  PeiRunOptions O;
  O.AnnounceCore = false;
  PeiRunResult R = RunPeiPhase(PT_PEIMS_MIGRATE_FV, O);
  ASSERT_EQ(R.Calls.size(), 2u);
  for (const PeiCall &C : R.Calls) {
    EXPECT_FALSE(C.Call.Failure) << C.What << ": " << C.Call.Failure->What;
    EXPECT_EQ(C.Call.Eax, 0u) << C.What << ": check " << (C.Call.Eax & 0xFF) << " failed";
  }
  std::vector<std::string> Calls;
  for (const ServiceCall &C : R.Phase.Calls) {
    Calls.push_back(fmt::format("{} {}", ServiceInfo(C.Index).Name, StatusName(C.Status)));
  }
  EXPECT_EQ(Calls,
            (std::vector<std::string>{"AllocatePool EFI_SUCCESS", "InstallPpi EFI_SUCCESS",
                                      "AllocatePages EFI_SUCCESS", "NotifyPpi EFI_SUCCESS",
                                      "InstallPeiMemory EFI_SUCCESS", "GetHobList EFI_SUCCESS",
                                      "LocatePpi EFI_SUCCESS", "FreePages EFI_SUCCESS"}));

  // The notification ran on the stack the migration set aside, with the
  // services the core moved, as the report says.
  ASSERT_TRUE(R.Switch && R.Switch->Migrated);
  const Migration &M = *R.Switch->Migrated;
  EXPECT_TRUE(M.Problem.empty()) << M.Problem;
  EXPECT_GE(M.StackBase, 0x01000000u);
  EXPECT_EQ(M.StackSize, PERMANENT_STACK_SIZE);
  EXPECT_EQ(M.Core.ServicesPointer, M.CorePage + CORE_PAGE_SERVICES_POINTER);
  EXPECT_EQ(R.Phase.ServicesPointer, M.Core.ServicesPointer);
  ASSERT_EQ(M.ConvertedCount, 1u);
  EXPECT_EQ(M.LeftBehindCount, 0u);
  ASSERT_EQ(M.Moved.size(), 2u);  // the HOB list, the marked page
  const std::string Text = FormatRunText(PhaseReportOf(R, O));
  for (const std::string &Line : {
           fmt::format("    stack        64 KiB at 0x{:08X}-0x{:08X} from the switch on (64 KiB at "
                       "0xFEF00000-0xFEF0FFFF before)\n",
                       M.StackBase, M.StackBase + M.StackSize - 1),
           fmt::format(
               "    core data    services pointer 0xFEF40000 -> 0x{:08X} (held at IDT base - 4)",
               M.Core.ServicesPointer),
           fmt::format("    moved        the HOB list: 0xFEF80000-0x{:08X} -> 0x01000000\n",
                       PEI_HEAP_BASE + R.Switch->Before.Bytes - 1),
           fmt::format("                 1 page(s) a module was given: 0x{:08X}-0x{:08X} -> "
                       "0x{:08X}\n",
                       M.Moved[1].From, M.Moved[1].From + 0xFFF, M.Moved[1].To),
           fmt::format("    converted    PPI 3C9A5E71-0B24-4D68-9F13-6E2A84C057D9 of migrate: "
                       "descriptor 0x{:08X} -> 0x{:08X}\n",
                       M.Converted[0].From, M.Converted[0].To),
       }) {
    EXPECT_NE(Text.find(Line), std::string::npos) << Line << "\nnot in\n" << Text;
  }
}

TEST(PiMemory, WithoutMemoryTheShadowRequestWaitsAndIsReported) {
  // A board whose memory lies elsewhere: meminit's install is refused, the
  // phase never switches, and the modules that asked are not run again.
  PeiRunOptions O;
  O.Ports = {PortSpec{0x80, PortRole::Post}, PortSpec{0x3F8, PortRole::Uart}};
  O.AnnounceCore = false;
  O.MemoryBase = 0x20000000;
  O.MemorySize = 0x100000;
  PeiRunResult R = RunPeiPhase(PT_PEIMS_MEMORY_FV, O);
  EXPECT_FALSE(R.Switch);
  EXPECT_FALSE(R.Phase.Memory.Installed);
  EXPECT_TRUE(R.Shadowed.empty());
  ASSERT_EQ(R.Phase.Shadows.size(), 2u);
  EXPECT_FALSE(R.Phase.Shadows[0].Done);
  // meminit's third check (the install) fails; hello waits for memory.
  ASSERT_GE(R.Dispatch.Steps.size(), 2u);
  EXPECT_EQ(R.Dispatch.Steps[1].Run.Status, 0x80000100u + 4);
  ASSERT_EQ(R.Dispatch.NotDispatched.size(), 1u);
  EXPECT_EQ(R.Layout.Modules[R.Dispatch.NotDispatched[0].first].File.Label(), "hello");
  const std::string Text = FormatRunText(PhaseReportOf(R, O));
  EXPECT_NE(Text.find("    not installed: no module called InstallPeiMemory with a range it "
                      "accepts\n"),
            std::string::npos)
      << Text;
  EXPECT_NE(Text.find("    shadowed32   not run again: permanent memory was never in use "
                      "(RegisterForShadow by shadowed32)\n"),
            std::string::npos)
      << Text;
}

}  // namespace
}  // namespace pulsetrail::emu
