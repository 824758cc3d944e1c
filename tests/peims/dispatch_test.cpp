// The PEI phase of the test volumes, dispatched: the order follows the
// dependency expressions, the devices the user named see the POST codes and
// the UART line, the trail names the module entered last (the hung one,
// when one hangs), and the channel each test module links leaves exactly
// the trail pulsetrail's own channel leaves for the same messages.
#include <gtest/gtest.h>

#include <map>
#include <span>

#include "tools/emulate/boots.h"
#include "tools/emulate/calls.h"
#include "tools/emulate/fv_info.h"
#include "tools/emulate/image_file.h"
#include "tools/emulate/pei_report.h"
#include "tools/emulate/pei_run.h"
#include "tools/emulate/report.h"
#include "tools/emulate/run_report.h"
#include "tools/common/file_io.h"
#include "tools/image/ffs.h"
#include "tools/image/bytes.h"
#include "tools/image/flash.h"
#include "tools/image/known_guids.h"
#include "tools/trail/decode.h"
#include "tools/trail/names.h"

namespace pulsetrail::emu {
namespace {

PeiRunOptions Bench(uint32_t BootMode = 0x00) {
  PeiRunOptions O;
  O.Config.BootMode = BootMode;
  O.Ports = {PortSpec{0x80, PortRole::Post}, PortSpec{0x3F8, PortRole::Uart}};
  return O;
}

// The run's report of a phase, as emulate --dispatch builds it.
RunReport PhaseReportOf(const PeiRunResult &R, const PeiRunOptions &O,
                        const NameTable *Names = nullptr) {
  RunInfo Info;
  Info.CmosOrigin = "fresh";
  Info.Names = Names;
  return BuildPhaseRunReport(Info, O, R);
}

std::vector<std::string> Order(const PeiRunResult &R) {
  std::vector<std::string> Out;
  for (const DispatchStep &S : R.Dispatch.Steps)
    Out.push_back(R.Layout.Modules[S.File].File.Label());
  return Out;
}

std::vector<uint8_t> PostCodes(const PeiRunResult &R) {
  std::vector<uint8_t> Out;
  for (const sim::Access &D : R.Devices) {
    if (D.Kind == sim::AccessKind::PostCode) Out.push_back(uint8_t(D.Value));
  }
  return Out;
}

TrailFingerprint EnteredLast(const PeiRunResult &R) {
  TrailReport T = DecodeTrail(std::span<const uint8_t>(R.CmosAfter.data(), R.CmosAfter.size()));
  return T.Current.Fingerprint;
}

TEST(PeiPhase, TheVolumeDispatchesInDepexOrderWithPostCodesUartAndTrail) {
  PeiRunResult R = RunPeiPhase(PT_PEIMS_FV, Bench());
  // consumer sits before producer in the volume, but waits for its PPI.
  EXPECT_EQ(Order(R), (std::vector<std::string>{"PulseTrail", "hello", "producer", "consumer"}));
  EXPECT_EQ(R.Dispatch.Steps.back().Pass, 2u);
  for (const DispatchStep &S : R.Dispatch.Steps) {
    EXPECT_EQ(S.Run.How, EntryRun::End::Returned) << S.Run.Detail;
    EXPECT_EQ(S.Run.Status, 0u);
  }
  EXPECT_TRUE(R.Dispatch.NotDispatched.empty());
  // hello's code, producer's, then the answer consumer got from the PPI.
  EXPECT_EQ(PostCodes(R), (std::vector<uint8_t>{0x42, 0x50, 6 * 7}));
  EXPECT_EQ(R.Uart, "hello from a PEIM\r\n");
  ASSERT_EQ(R.Phase.Ppis.Installed().size(), 1u);
  EXPECT_EQ(R.Phase.Ppis.Installed()[0].Installer, "producer");
  EXPECT_TRUE(R.Phase.Unsupported.empty());
  EXPECT_EQ(EnteredLast(R), GuidTextFingerprint(PT_CONSUMER_GUID));
  EXPECT_TRUE(PhaseRan(R));

  // The JSON says the same for scripts.
  PeiRunOptions O = Bench();
  nlohmann::json J = RunJson(PhaseReportOf(R, O));
  ASSERT_EQ(J["dispatched"].size(), 4u);
  EXPECT_EQ(J["dispatched"][3]["module"], "consumer");
  EXPECT_EQ(J["dispatched"][3]["pass"], 2);
  EXPECT_EQ(J["post_codes"].size(), 3u);
  EXPECT_EQ(J["uart"], "hello from a PEIM\r\n");
  EXPECT_EQ(J["ppis"][0]["installer"], "producer");
}

// A volume `volume create` made with the expressions as text: the order of
// dispatch is the one they give, and the flash walk `inspect` prints reads
// the same texts back.
TEST(PeiPhase, TextDepexesGiveTheOrderAndReadBackAsWritten) {
  PeiRunResult R = RunPeiPhase(PT_PEIMS_DEPEX_FV, Bench());
  // In the volume: consumer, hello, PulseTrail, producer.
  EXPECT_EQ(Order(R), (std::vector<std::string>{"PulseTrail", "producer", "consumer", "hello"}));
  EXPECT_TRUE(R.Dispatch.NotDispatched.empty());
  EXPECT_EQ(PostCodes(R), (std::vector<uint8_t>{0x50, 6 * 7, 0x42}));

  const std::map<std::string, std::string> Written = {{"consumer", PT_DEPEX_CONSUMER},
                                                      {"hello", PT_DEPEX_HELLO},
                                                      {"PulseTrail", "TRUE"},
                                                      {"producer", PT_DEPEX_PRODUCER}};
  FlashImage Image = ReadFlashImage(ReadFile(PT_PEIMS_DEPEX_FV), PT_PEIMS_DEPEX_FV);
  std::map<std::string, std::string> Read;
  ForEachFile(Image.Volumes, [&](const FileNode &F, const VolumeNode &) {
    ForEachSection(F.Sections, [&](const SectionNode &S) {
      if (S.Type == EFI_SECTION_PEI_DEPEX) Read[F.UiName] = S.Depex;
    });
  });
  EXPECT_EQ(Read, Written);
}

TEST(PeiPhase, AHangIsReportedWithItsSymbolAndTheTrailNamesIt) {
  PeiRunResult R = RunPeiPhase(PT_PEIMS_HANG_FV, Bench());
  EXPECT_EQ(Order(R),
            (std::vector<std::string>{"PulseTrail", "hello", "producer", "consumer", "hang"}));
  const DispatchStep &Last = R.Dispatch.Steps.back();
  EXPECT_EQ(Last.Run.How, EntryRun::End::Hung);
  EXPECT_EQ(Last.Run.Detail, "did not return within the budget of 20,000,000 instructions");
  EXPECT_EQ(Last.Run.LastSymbol.rfind("hang _ModuleEntryPoint", 0), 0u) << Last.Run.LastSymbol;
  EXPECT_EQ(EnteredLast(R), GuidTextFingerprint(PT_HANG_GUID));
  EXPECT_FALSE(PhaseRan(R));

  NameTable Names;
  AddModuleName(Names, PT_HANG_GUID, "hang", "test");
  PeiRunOptions O = Bench();
  std::string Text = FormatRunText(PhaseReportOf(R, O, &Names));
  EXPECT_NE(
      Text.find("HUNG: did not return within the budget of 20,000,000 instructions; last at hang "
                "_ModuleEntryPoint"),
      std::string::npos)
      << Text;
  EXPECT_NE(Text.find("the trail names hang as the module entered last"), std::string::npos)
      << Text;
}

// Every module's channel (the COFF library each test module links, and
// pulsetrail's own) against pulsetrail's channel alone, fed the same
// messages from the same CMOS: after each entry the 256 registers agree.
TEST(PeiPhase, TheLinkedChannelsLeaveTheModulesOwnTrail) {
  PeiRunResult R = RunPeiPhase(PT_PEIMS_HANG_FV, Bench());
  const LoadedImage Own = LoadImageFile(PT_FIRMWARE_DIR "/pulsetrail.fv");
  auto M = MakeMachine(Own, MachineConfig{});
  size_t Compared = 0;
  for (const PeiCall &C : R.Calls) {
    bool Core = C.What.rfind("PEI core", 0) == 0;
    const PeimFile &F = R.Layout.Modules[C.Module].File;
    std::string Name = Core ? "PEICORE" : F.Label();
    std::string Guid = Core ? EMULATED_PEI_CORE_GUID : GuidText(F.Name);
    if (!Core && F.Label() == "PulseTrail") continue;  // pulsetrail announces nothing itself
    CallResult Own1 = CallTrailDebugPrint(*M, 0x40, "%a.ENTRY([%g])\n",
                                          {Arg::Text(Name), Arg::Blob(GuidBytes(Guid))});
    ASSERT_FALSE(Own1.Failure) << Own1.Failure->What;
    EXPECT_EQ(M->ExtendedCmos(), C.CmosAfter) << "after " << Name << "'s entry";
    ++Compared;
  }
  EXPECT_EQ(Compared, 5u);  // the core, hello, producer, consumer, hang
}

TEST(PeiPhase, NotificationsRunAtInstallAndAfterTheInstallerReturns) {
  PeiRunResult R = RunPeiPhase(PT_PEIMS_NOTIFY_FV, Bench());
  EXPECT_EQ(Order(R), (std::vector<std::string>{"PulseTrail", "watcher", "producer"}));
  // producer's own code, watcher's callback inside InstallPpi, then its
  // dispatch notification once producer has returned.
  EXPECT_EQ(PostCodes(R), (std::vector<uint8_t>{0x50, 0x61, 0x62}));
  std::vector<std::string> Who;
  for (const sim::Access &D : R.Devices) Who.push_back(D.Module);
  EXPECT_EQ(Who, (std::vector<std::string>{"producer", "watcher", "watcher"}));
  ASSERT_EQ(R.Phase.Ppis.Notifications().size(), 2u);
  EXPECT_EQ(R.Calls.back().What,
            "notify " + GuidText(R.Phase.Ppis.Installed().at(0).Descriptor.Name) + " of watcher");
  EXPECT_FALSE(R.Calls.back().Call.Failure);
  EXPECT_TRUE(PhaseRan(R));
}

TEST(PeiPhase, PulsetrailsS3ResumeGivesTheSamePulseAndHold) {
  PeiRunResult R = RunPeiPhase(PT_FIRMWARE_DIR "/pulsetrail.fv", Bench(0x11));
  ASSERT_EQ(R.Dispatch.Steps.size(), 1u);
  const PeiCall *Entry = nullptr;
  for (const PeiCall &C : R.Calls) {
    if (C.What == "_ModuleEntryPoint") Entry = &C;
  }
  ASSERT_NE(Entry, nullptr);
  Pulse Dispatched = FindPulse(Entry->Call);

  const LoadedImage Own = LoadImageFile(PT_FIRMWARE_DIR "/pulsetrail.fv");
  std::array<uint8_t, 256> Cmos{};
  BootPlan S3;
  S3.BootMode = 0x11;
  BootOutcome Boot = RunBoot(Own, MachineConfig{}, S3, Cmos);
  ASSERT_FALSE(Boot.Failed);
  const StepOutcome *Step = nullptr;
  for (const StepOutcome &S : Boot.Steps) {
    if (S.IsEntry) Step = &S;
  }
  ASSERT_NE(Step, nullptr);
  Pulse Alone = FindPulse(Step->Call);
  ASSERT_TRUE(Dispatched.Asserted && Dispatched.Released);
  EXPECT_EQ(Dispatched.HoldTicks(), Alone.HoldTicks());
  EXPECT_EQ(Entry->Call.Instructions, Step->Call.Instructions);
  EXPECT_EQ(Entry->Call.Eax, 0u);
}

// The volumes inside FV-image files: one plain (consumer, a PE32), one
// LZMA-compressed (producer, a TE the bench loads and rebases, and hello, a
// PE32). The core announces each through the FV-info PPI, FfsFindNextVolume
// finds it, and its modules run in depex order with the rest: consumer,
// first in file order, waits for producer's PPI across the volumes.
TEST(PeiPhase, FvImageFilesPlainAndLzmaAreAnnouncedAndTheirPeimsDispatchedWithTheRest) {
  PeiRunResult R = RunPeiPhase(PT_PEIMS_NESTED_FV, Bench());
  EXPECT_EQ(Order(R), (std::vector<std::string>{"PulseTrail", "producer", "hello", "consumer"}));
  for (const DispatchStep &S : R.Dispatch.Steps) {
    EXPECT_EQ(S.Run.How, EntryRun::End::Returned) << S.Run.Detail;
  }
  EXPECT_EQ(PostCodes(R), (std::vector<uint8_t>{0x50, 0x42, 6 * 7}));
  EXPECT_EQ(R.Uart, "hello from a PEIM\r\n");
  EXPECT_TRUE(R.Dispatch.NotDispatched.empty());
  EXPECT_TRUE(R.NotAnnounced.empty());

  // Where each module came from.
  const FlashLayout &L = R.Layout;
  ASSERT_EQ(L.Reached.size(), 3u);
  const ReachedVolume &Plain = L.Reached[1], &Lzma = L.Reached[2];
  EXPECT_EQ(GuidText(Plain.ImageFile.Name), PT_INNER_PLAIN_GUID);
  EXPECT_EQ(GuidText(Lzma.ImageFile.Name), PT_INNER_LZMA_GUID);
  EXPECT_FALSE(Plain.Lzma);
  EXPECT_FALSE(Plain.InRam);
  EXPECT_TRUE(Lzma.Lzma);
  EXPECT_TRUE(Lzma.InRam);
  // The plain volume lies inside its file in the flash, the decoded one in RAM.
  EXPECT_GT(Plain.Base, Plain.ImageFile.FileAddress);
  EXPECT_LT(Plain.Base + Plain.Length, L.Base + 0x8000 + 1);
  EXPECT_LT(Lzma.Base + Lzma.Length, L.Base);
  std::map<std::string, std::pair<size_t, bool>> From;  // module -> volume, loaded into RAM
  for (const FlashModule &M : L.Modules) From[M.File.Label()] = {M.Volume, M.InRam};
  EXPECT_EQ(From["PulseTrail"], std::make_pair(size_t(0), false));
  EXPECT_EQ(From["consumer"], std::make_pair(size_t(1), true));
  EXPECT_EQ(From["producer"], std::make_pair(size_t(2), true));
  EXPECT_EQ(From["hello"], std::make_pair(size_t(2), true));

  // Both announced in the first pass, after PulseTrail; the volumes
  // FfsFindNextVolume hands out grew by them, in that order.
  ASSERT_EQ(R.Announced.size(), 2u);
  EXPECT_EQ(R.Announced[0].Volume, 1u);
  EXPECT_EQ(R.Announced[1].Volume, 2u);
  EXPECT_EQ(R.Announced[1].Pass, 1u);
  EXPECT_EQ(R.Announced[1].After, 1u);
  EXPECT_EQ(R.Phase.Volumes, (std::vector<uint32_t>{L.Base, Plain.Base, Lzma.Base}));

  // The FV-info PPI as a PEIM reads it: installed by the core, describing
  // the volume (format, start, size) and naming the file it came from.
  const Guid FvInfo = GuidFromText(FV_INFO_PPI_GUID_TEXT);
  for (const ReachedVolume *V : {&Plain, &Lzma}) {
    SCOPED_TRACE(V->Label);
    const InstalledPpi *P = nullptr;
    for (uint32_t I = 0; (P = R.Phase.Ppis.Locate(FvInfo, I)); ++I) {
      if (P->Descriptor.Address == V->FvInfo) break;
    }
    ASSERT_NE(P, nullptr);
    EXPECT_EQ(P->Installer, "PEI core");
    auto At = [&](uint32_t Address) { return size_t(Address - L.Mapped.LoadAddress); };
    const std::vector<uint8_t> &B = L.Mapped.Bytes;
    const size_t Ppi = At(P->Descriptor.Pointer);
    EXPECT_TRUE(std::equal(FFS2_FILE_SYSTEM_GUID.Bytes.begin(), FFS2_FILE_SYSTEM_GUID.Bytes.end(),
                           B.begin() + Ppi));
    EXPECT_EQ(Get32(B, Ppi + 16), V->Base);
    EXPECT_EQ(Get32(B, Ppi + 20), V->Length);
    EXPECT_EQ(Get32(B, Ppi + 24), 0u);  // the outer volume has no name
    const size_t File = At(Get32(B, Ppi + 28));
    EXPECT_TRUE(std::equal(V->ImageFile.Name.Bytes.begin(), V->ImageFile.Name.Bytes.end(),
                           B.begin() + File));
    // The volume itself, where the PPI says it is: the decoded one as it
    // was before compression.
    EXPECT_EQ(Get32(B, At(V->Base) + 0x28), 0x4856465Fu);  // "_FVH"
  }

  // The report says where each module came from.
  PeiRunOptions O = Bench();
  std::string Text = FormatRunText(PhaseReportOf(R, O));
  EXPECT_NE(Text.find("from the " + Lzma.Label), std::string::npos) << Text;
  EXPECT_NE(Lzma.Label.find(" (LZMA) in volume 0x"), std::string::npos) << Lzma.Label;
  EXPECT_EQ(Plain.Label.find("LZMA"), std::string::npos) << Plain.Label;
  EXPECT_NE(Text.find("TE loaded at 0x"), std::string::npos);
  nlohmann::json J = RunJson(PhaseReportOf(R, O));
  ASSERT_EQ(J["volumes"].size(), 3u);
  EXPECT_EQ(J["volumes"][2]["fv_image"]["lzma"], true);
  EXPECT_EQ(J["volumes"][1]["fv_image"]["lzma"], false);
  EXPECT_EQ(J["volumes"][2]["announced"], true);
  EXPECT_TRUE(J["volumes"][0]["fv_image"].is_null());
  EXPECT_EQ(J["modules"][1]["fv_image"]["guid"], PT_INNER_PLAIN_GUID);
}

// A flash image of two volumes: the one holding the PEI core is dispatched
// unless another is chosen (faulter's, which then faults); without a PEI
// core the choice is refused with the volumes listed.
TEST(PeiPhase, AFlashImageDispatchesThePeiCoreVolumeOrTheOneChosen) {
  struct Case {
    const char *What;
    VolumeChoice Choice;
    uint32_t Base;
    std::vector<std::string> Order;
  } Cases[] = {
      {"the PEI core's", {}, 0xFFFF0000, {"PulseTrail", "hello", "producer", "consumer"}},
      {"by index", {0, std::nullopt, std::nullopt}, 0xFFFE0000, {"PulseTrail", "faulter"}},
      {"by offset",
       {std::nullopt, std::nullopt, 0x10000},
       0xFFFF0000,
       {"PulseTrail", "hello", "producer", "consumer"}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    PeiRunResult R = RunPeiPhase(LayOutFlash(PT_PEIMS_FLASH, std::nullopt, C.Choice), Bench());
    EXPECT_EQ(R.Layout.Volumes, std::vector<uint32_t>{C.Base});
    EXPECT_EQ(R.Phase.Volumes, std::vector<uint32_t>{C.Base});
    EXPECT_EQ(Order(R), C.Order);
    EXPECT_EQ(PhaseRan(R), C.Base == 0xFFFF0000);
  }
  try {
    LayOutFlash(PT_PEIMS_FLASH_NOCORE);
    ADD_FAILURE() << "a flash without a PEI core was dispatched";
  } catch (const Error &E) {
    const std::string What = E.what();
    for (const char *Part : {"none of its 2 volumes holds a PEI core",
                             "volume 0 at offset 0x0 (address 0xFFFE0000, 0x10000 bytes, 2 PEIMs)",
                             "volume 1 at offset 0x10000 (address 0xFFFF0000"}) {
      EXPECT_NE(What.find(Part), std::string::npos) << Part << "\n" << What;
    }
  }
  EXPECT_THROW(LayOutFlash(PT_PEIMS_FLASH, std::nullopt, {2, std::nullopt, std::nullopt}), Error);
}

// A processor exception in a module ends the phase with a line naming the
// exception (its vector, and the error code where the processor pushes
// one), the module whose code took it and the address; the trail names the
// module entered last, as on a board that stopped there.
TEST(PeiPhase, AnExceptionInAModuleIsNamedWithItsVectorErrorCodeAndModule) {
  struct Case {
    uint32_t Mode;
    std::string Head;  // the start of the step's detail
    std::string Why;   // in the detail after the address
  } Cases[] = {
      {0, "#GP(0x120) in faulter at 0x",
       "processor exception 13 (general protection): MOV to a segment register loading selector "
       "0x0123 (past the GDT's 3 descriptors)"},
      {1, "#UD in faulter at 0x", "processor exception 6 (invalid opcode): invalid instruction"},
      {2, "#GP(0) in faulter at 0x", "the null selector, which SS cannot hold"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Head);
    PeiRunOptions O = Bench(C.Mode);
    PeiRunResult R = RunPeiPhase(PT_PEIMS_FAULT_FV, O);
    EXPECT_EQ(Order(R), (std::vector<std::string>{"PulseTrail", "faulter"}));
    const DispatchStep &Last = R.Dispatch.Steps.back();
    EXPECT_EQ(Last.Run.How, EntryRun::End::Faulted);
    EXPECT_EQ(Last.Run.Detail.rfind(C.Head, 0), 0u) << Last.Run.Detail;
    EXPECT_NE(Last.Run.Detail.find(C.Why), std::string::npos) << Last.Run.Detail;
    EXPECT_NE(Last.Run.LastSymbol.find("faulter _ModuleEntryPoint+0x"), std::string::npos)
        << Last.Run.LastSymbol;
    // The address is the faulting instruction's, inside faulter's image.
    uint32_t At = uint32_t(std::stoul(Last.Run.Detail.substr(C.Head.size(), 8), nullptr, 16));
    const FlashModule *M = ModuleAt(R.Layout, At);
    ASSERT_NE(M, nullptr);
    EXPECT_EQ(M->File.Label(), "faulter");
    EXPECT_FALSE(PhaseRan(R));
    EXPECT_EQ(PhaseFailureLine(R), "faulter: " + EntryRunText(Last.Run));
    EXPECT_NE(FormatRunText(PhaseReportOf(R, O)).find(EntryRunText(Last.Run)), std::string::npos);
    EXPECT_EQ(EnteredLast(R), GuidTextFingerprint(PT_FAULTER_GUID));
  }
}

// A module that misuses the services ends within the budgets, and the
// report says what was cut: the boot mode picks how hostile runs.
TEST(PeiPhase, HostileModulesEndWithinTheBudgetsAndTheReportSaysWhatWasCut) {
  const std::string Own = GuidText(*ParseGuid(PT_HOSTILE_GUID));
  struct Case {
    uint32_t Mode;
    const char *What;
    std::vector<std::string> Detail;  // in the hung step's detail
    std::vector<std::string> Text;    // in the text report
    bool LogFull;
    const char *Volume = PT_PEIMS_HOSTILE_FV;
    // Where it hung, named as people read it, "" where not checked.
    const char *Symbol = "";
  } Cases[] = {
      {0,
       "a storm of dispatch notifications",
       {"did not return before the phase's budget of 6,000,000 instructions ran out",
        "in the notify callback at 0x", "of PPI " + Own, "registered by hostile)"},
       {"InstallPpi x 6,000 -> EFI_SUCCESS: PPI " + Own + " installed",
        "2,000,000 instructions per module entry or notification, 6,000,000 for the whole phase "
        "(6,000,000 run)",
        "2,000 dispatch notifications not run: at most 10,000 wait for a module to return"},
       false},
      {1,
       "an InstallPpi loop",
       {"did not return within the budget of 2,000,000 instructions"},
       {"InstallPpi x 10,000 -> EFI_SUCCESS: PPI " + Own + " installed",
        "-> EFI_OUT_OF_RESOURCES: the PPI table is full"},
       false},
      {2,
       "a flood of calls that do not fold",
       {"did not return within the budget of 2,000,000 instructions"},
       {"more service calls left out: the log keeps 10,000 entries"},
       true},
      {3,
       "a hang inside an install callback",
       {"did not return within the budget of 2,000,000 instructions in the notify callback at 0x",
        "of PPI " + Own + " (descriptor 0x", "registered by hostile)"},
       {"NotifyPpi -> EFI_SUCCESS: 1 notification(s) registered"},
       false,
       PT_PEIMS_HOSTILE_FV,
       "hostile (anonymous namespace)::Stuck+0x"},
      // Each walk call takes the volume's walk made once, not a fresh
      // parse of its 12 MiB.
      {4,
       "file walks on a large volume without end",
       {"did not return within the budget of 2,000,000 instructions"},
       {"FfsFindNextFile", "more service calls left out: the log keeps 10,000 entries"},
       true,
       PT_PEIMS_HOSTILE_LARGE_FV},
      // Every notification keeps within a call's cap; together they would
      // keep millions of records.
      {5,
       "a flood of device records from many notifications",
       {"did not return before the phase's budget of 6,000,000 instructions ran out",
        "in the notify callback at 0x"},
       {"more hardware records left out: a phase keeps 200,000 of the named devices and 200,000 "
        "of the platform's"},
       false},
      {6,
       "a chain of notifications, each reinstalling the PPI it waits for",
       {},
       {"1 dispatch notification not run: at most 10,000 wait for a module to return, and a phase "
        "runs at most 100,000"},
       true},
      {7,
       "status codes reported in a loop",
       {"did not return within the budget of 2,000,000 instructions"},
       {"more status codes left out: a phase keeps 10,000"},
       true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    PeiRunOptions O = Bench(C.Mode);
    O.MaxInstructions = 2'000'000;
    O.PhaseInstructions = 6'000'000;
    PeiRunResult R = RunPeiPhase(C.Volume, O);
    ASSERT_FALSE(R.Dispatch.Steps.empty());
    const DispatchStep &Last = R.Dispatch.Steps.back();
    EXPECT_EQ(R.Layout.Modules[Last.File].File.Label(), "hostile");
    // The chain's module returns; each link is a notification of its own.
    EXPECT_EQ(Last.Run.How, C.Mode == 6 ? EntryRun::End::Returned : EntryRun::End::Hung)
        << Last.Run.Detail;
    for (const std::string &D : C.Detail) {
      EXPECT_NE(Last.Run.Detail.find(D), std::string::npos) << D << "\n" << Last.Run.Detail;
    }
    EXPECT_EQ(Last.Run.LastSymbol.rfind(C.Symbol, 0), 0u) << Last.Run.LastSymbol;
    EXPECT_LE(R.PhaseInstructions, R.PhaseBudget);
    EXPECT_LE(R.Phase.Calls.size(), SERVICE_LOG_LIMIT);
    EXPECT_EQ(R.Phase.CallsLeftOut > 0, C.LogFull) << R.Phase.CallsLeftOut;
    size_t Events = 0;
    for (const PeiCall &Call : R.Calls) Events += Call.Call.Events.size();
    EXPECT_LE(Events, PHASE_EVENT_LIMIT);
    EXPECT_LE(R.Devices.size(), DEVICE_LOG_LIMIT);
    EXPECT_EQ(R.RecordsLeftOut > 0, C.Mode == 5) << R.RecordsLeftOut;
    std::string Text = FormatRunText(PhaseReportOf(R, O));
    for (const std::string &T : C.Text) {
      EXPECT_NE(Text.find(T), std::string::npos) << T;
    }
    EXPECT_NE(Text.find(EntryRunText(Last.Run)), std::string::npos);
    nlohmann::json J = RunJson(PhaseReportOf(R, O));
    EXPECT_EQ(J["service_calls_left_out"], R.Phase.CallsLeftOut);
    EXPECT_EQ(J["phase_budget"], 6'000'000u);
    EXPECT_EQ(J["notifications_not_run"], R.Phase.DispatchNotifiesDropped);
    EXPECT_EQ(J["hardware_records_left_out"], R.RecordsLeftOut);
    EXPECT_LE(R.Phase.StatusCodes.size(), STATUS_CODE_LIMIT);
    EXPECT_EQ(J["status_codes_left_out"], R.Phase.StatusCodesLeftOut);
    EXPECT_LE(R.Calls.size(), NOTIFICATION_RUN_LIMIT + R.Layout.Modules.size() + 1);
  }
}

// A module announces a volume itself through the FV-info PPIs: the one
// it carries in its data, where it lies in flash, or a copy it put in
// pages. The core takes it once however often it is announced (fvparent
// twice in place, fvchild its own volume and the first one again), lists
// it for FfsFindNextVolume (fvparent returns an error otherwise), loads
// its modules into pages and dispatches them in the same pass, and
// processes its FV-image file: the LZMA volume inside decoded into pages,
// announced, its producer dispatched.
TEST(PeiPhase, AVolumeAModuleAnnouncesIsTakenOnceAndItsModulesDispatched) {
  const std::vector<uint8_t> Child = ReadFile(PT_CHILD_FV);
  struct Case {
    uint32_t Mode;
    const char *What;
    bool InPlace, Info2;
    size_t Repeats;  // announcements of volumes already known
  } Cases[] = {
      {0, "in place in its data in flash", true, false, 3},
      {1, "a copy in pages it allocated", false, true, 2},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    PeiRunOptions O = Bench(C.Mode);
    PeiRunResult R = RunPeiPhase(PT_PEIMS_ANNOUNCE_FV, O);
    EXPECT_EQ(Order(R), (std::vector<std::string>{"fvparent", "fvchild", "hello", "producer"}));
    for (const DispatchStep &S : R.Dispatch.Steps) {
      EXPECT_EQ(S.Run.How, EntryRun::End::Returned) << S.Run.Detail;
      EXPECT_EQ(S.Run.Status, 0u) << R.Layout.Modules[S.File].File.Label();
      EXPECT_EQ(S.Pass, 1u);
    }
    EXPECT_EQ(PostCodes(R), (std::vector<uint8_t>{0xC1, 0x42, 0x50}));
    EXPECT_EQ(R.Uart, "hello from a PEIM\r\n");

    const FlashLayout &L = R.Layout;
    ASSERT_EQ(L.Reached.size(), 3u);
    const ReachedVolume &V = L.Reached[1], &Inner = L.Reached[2];
    EXPECT_EQ(V.AnnouncedBy, "fvparent");
    EXPECT_FALSE(V.Parent);
    EXPECT_EQ(V.Info2, C.Info2);
    EXPECT_EQ(V.Length, Child.size());
    const FlashModule *Holder = ModuleAt(L, V.Base);
    EXPECT_EQ(Holder && Holder->File.Label() == "fvparent", C.InPlace);
    if (!C.InPlace) {
      EXPECT_GE(V.Base, PEI_HEAP_BASE);
      EXPECT_LT(V.Base, PEI_HEAP_BASE + PEI_HEAP_SIZE);
    }
    EXPECT_EQ(Inner.Parent, std::optional<size_t>(1));
    EXPECT_EQ(GuidText(Inner.ImageFile.Name), PT_CHILD_INNER_GUID);
    EXPECT_TRUE(Inner.Lzma);
    EXPECT_TRUE(Inner.AnnouncedBy.empty());
    EXPECT_GE(Inner.Base, PEI_HEAP_BASE);
    EXPECT_LT(Inner.Base, PEI_HEAP_BASE + PEI_HEAP_SIZE);
    EXPECT_EQ(R.Phase.Volumes, (std::vector<uint32_t>{L.Base, V.Base, Inner.Base}));
    for (const FlashModule &M : L.Modules) {
      if (M.File.Label() == "fvparent") continue;
      SCOPED_TRACE(M.File.Label());
      EXPECT_EQ(M.Volume, M.File.Label() == "producer" ? 2u : 1u);
      EXPECT_TRUE(M.Problem.empty()) << M.Problem;
      // Loaded into pages of the HOB list and relocated there.
      EXPECT_GE(M.Image.LoadAddress, PEI_HEAP_BASE);
      EXPECT_LT(M.Image.LoadAddress, PEI_HEAP_BASE + PEI_HEAP_SIZE);
      EXPECT_EQ(M.File.VolumeBase, L.Reached[M.Volume].Base);
    }
    ASSERT_EQ(R.Announced.size(), 2u);
    EXPECT_EQ(R.Announced[1].Volume, 2u);
    EXPECT_EQ(R.Announced[1].After, 3u);
    EXPECT_EQ(R.Announced[0].Volume, 1u);
    EXPECT_EQ(R.Announced[0].After, 1u);
    EXPECT_EQ(R.Announced[0].Depex, "announced by fvparent");
    ASSERT_EQ(R.RefusedVolumes.size(), C.Repeats);
    for (const VolumeRefusal &F : R.RefusedVolumes) {
      EXPECT_TRUE(F.Repeat) << F.Reason;
      EXPECT_NE(F.Reason.find("already known to the core: processed once"), std::string::npos);
    }
    EXPECT_EQ(R.RefusedVolumes.back().Module, "fvchild");
    EXPECT_EQ(R.RefusedVolumes.back().Base, L.Base);

    std::string Text = FormatRunText(PhaseReportOf(R, O));
    EXPECT_NE(Text.find("from the " + V.Label), std::string::npos) << Text;
    EXPECT_NE(Text.find("volumes in FV-image files and announced by modules"), std::string::npos);
    nlohmann::json J = RunJson(PhaseReportOf(R, O));
    ASSERT_EQ(J["volumes"].size(), 3u);
    EXPECT_EQ(J["volumes"][2]["fv_image"]["lzma"], true);
    EXPECT_EQ(J["volumes"][2]["parent_address"], J["volumes"][1]["address"]);
    EXPECT_EQ(J["volumes"][1]["announced_by"], "fvparent");
    EXPECT_EQ(J["volumes"][1]["announced"], true);
    EXPECT_TRUE(J["volumes"][0]["announced_by"].is_null());
    EXPECT_EQ(J["refused_volumes"].size(), C.Repeats);
  }
}

// Announcements no core may take, each refused with its reason, the run
// going on: a volume at unmapped memory, one whose size runs past mapped
// memory, a broken header checksum, an unknown file system, a size below
// the volume's length, a NULL PPI, and the first again a hundred times,
// kept once with its count.
TEST(PeiPhase, AnnouncementsACoreMustRefuseAreNamedAndTheRunGoesOn) {
  PeiRunOptions O = Bench(2);
  PeiRunResult R = RunPeiPhase(PT_PEIMS_ANNOUNCE_FV, O);
  EXPECT_EQ(Order(R), (std::vector<std::string>{"fvparent"}));
  ASSERT_EQ(R.Dispatch.Steps.size(), 1u);
  EXPECT_EQ(R.Dispatch.Steps[0].Run.How, EntryRun::End::Returned);
  EXPECT_EQ(R.Layout.Reached.size(), 1u);
  EXPECT_EQ(R.Phase.Volumes, (std::vector<uint32_t>{R.Layout.Base}));
  const struct {
    const char *Reason;
    uint64_t Times;
  } Expected[] = {
      {"0x00001000+0x2000 is not all mapped memory (it starts in unmapped memory)", 1},
      {"+0x800000 is not all mapped memory (it starts in the PEI heap", 1},
      {"Checksum: the header's 16-bit words sum to", 1},
      {"FvFormat 00000000-0000-0000-0000-0000000000F5 is not a file system the core reads", 1},
      {"within its 0x100 bytes: volume FvLength: 0x4000 is not between", 1},
      {"its 36-byte FV-info2 PPI at 0x00000000 cannot be read", 1},
      {"0x00001000+0x2000 is not all mapped memory", 100},
  };
  ASSERT_EQ(R.RefusedVolumes.size(), std::size(Expected));
  for (size_t I = 0; I < std::size(Expected); ++I) {
    const VolumeRefusal &F = R.RefusedVolumes[I];
    EXPECT_NE(F.Reason.find(Expected[I].Reason), std::string::npos) << F.Reason;
    EXPECT_EQ(F.Times, Expected[I].Times) << F.Reason;
    EXPECT_FALSE(F.Repeat);
    EXPECT_EQ(F.Module, "fvparent");
  }
  EXPECT_EQ(R.RefusedVolumesLeftOut, 0u);
  std::string Text = FormatRunText(PhaseReportOf(R, O));
  EXPECT_NE(Text.find("FV-info PPIs the core did not take"), std::string::npos) << Text;
  EXPECT_NE(Text.find("(x 100): 0x00001000+0x2000 is not all mapped memory"), std::string::npos);
}

}  // namespace
}  // namespace pulsetrail::emu
