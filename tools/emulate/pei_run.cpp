#include "tools/emulate/pei_run.h"

#include <algorithm>

#include <unicorn/unicorn.h>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/common/number.h"
#include "tools/emulate/calls.h"
#include "tools/emulate/fv_info.h"

namespace pulsetrail::emu {

const char *const EMULATED_PEI_CORE_GUID = "1E76AF80-9C3A-4D82-8904-99B1BE2CD561";

namespace {

// First argument of the TrailDebugPrint call that announces the core.
constexpr uint32_t ANNOUNCE_LEVEL = 0x40;

// Where a hang inside a notify callback was: the callback, its descriptor
// and the module that registered it.
std::string CallbackText(const PpiDatabase &Ppis, uint32_t Function, uint32_t Descriptor,
                         const std::string &Guid) {
  std::string Registrant = "an unknown module";
  for (const Notification &N : Ppis.Notifications()) {
    if (N.Descriptor.Address == Descriptor) {
      Registrant = N.Registrant;
      break;
    }
  }
  return fmt::format(
      "in the notify callback at 0x{:08X} of PPI {} (descriptor 0x{:08X}, registered by {})",
      Function, Guid, Descriptor, Registrant);
}

// How a call ended. Limit is what the call was allowed: the per-call
// budget, or less when that was all the phase had left.
EntryRun Classify(const CallResult &C, const FlashLayout &L, const PeiRunResult &Run,
                  uint64_t Limit, const std::string &In = "") {
  EntryRun R;
  R.Instructions = C.Instructions;
  if (C.Stopped) {
    R.How = EntryRun::End::Reset;
    R.Detail = *C.Stopped;
  } else if (C.Failure) {
    R.How = C.Failure->Hung ? EntryRun::End::Hung : EntryRun::End::Faulted;
    if (!C.Failure->Hung && C.Failure->Vector) {
      // "#GP(0x120) in faulter at 0xFFF0123A: processor exception 13 ...":
      // the exception, the module whose code took it, and where.
      const Fault &F = *C.Failure;
      const std::string Mnemonic = ExceptionMnemonic(*F.Vector, F.ErrorCode);
      const FlashModule *In = ModuleAt(L, F.Eip);
      std::string What = F.What;
      if (What.rfind(Mnemonic + ", ", 0) == 0) What.erase(0, Mnemonic.size() + 2);
      R.Detail = fmt::format("{} in {} at 0x{:08X}: {}", Mnemonic,
                             In ? In->File.Label() : Run.Phase.Module, F.Eip, What);
    } else if (!C.Failure->Hung) {
      R.Detail = C.Failure->What;
    } else if (Limit < Run.Budget) {
      R.Detail = fmt::format(
          "did not return before the phase's budget of {} instructions ran out ({} were left "
          "for it)",
          Grouped(Run.PhaseBudget), Grouped(Limit));
    } else {
      R.Detail =
          fmt::format("did not return within the budget of {} instructions", Grouped(Run.Budget));
    }
    if (C.Failure->Hung && C.Failure->Callback) {
      const NotifyCall &N = *C.Failure->Callback;
      R.Detail += " " + CallbackText(Run.Phase.Ppis, N.Function, N.Descriptor, N.Name);
    } else if (C.Failure->Hung && !In.empty()) {
      R.Detail += " " + In;
    }
    R.LastSymbol = SymbolAt(L, C.Failure->Eip);
  } else {
    R.Status = C.Eax;
  }
  return R;
}

}  // namespace

PeiRunResult RunPeiPhase(const std::string &Path, const PeiRunOptions &Options) {
  return RunPeiPhase(LayOutFlash(Path), Options);
}

PeiRunResult RunPeiPhase(FlashLayout Layout, const PeiRunOptions &O) {
  PeiRunResult R;
  R.Layout = std::move(Layout);
  R.Budget = O.MaxInstructions;
  R.PhaseBudget =
      O.PhaseInstructions ? O.PhaseInstructions : O.MaxInstructions * PHASE_BUDGET_FACTOR;
  const FlashLayout &L = R.Layout;
  // Volumes modules announce, checked when their PPI is installed.
  VolumeAnnouncements Watch;
  size_t StepsBegun = 0;

  MachineConfig Cfg = O.Config;
  Cfg.InstructionLimit = O.MaxInstructions;
  Cfg.Ram.push_back({PEI_HEAP_BASE, PEI_HEAP_SIZE, "the PEI heap (HOB list)", false});
  if (O.MemorySize != 0) {
    Cfg.Ram.push_back({uint32_t(O.MemoryBase), uint32_t(O.MemorySize), "permanent memory", false});
  }
  for (const MmioSpec &S : O.Mmio) {
    Cfg.Ram.push_back(
        {S.Address, S.Size,
         S.Name.empty() ? fmt::format("RAM 0x{:X}+0x{:X}", S.Address, S.Size) : S.Name,
         S.Role == MmioRole::Log});
  }
  Machine M(L.Mapped, Cfg);
  M.ExtendedCmos() = O.Cmos;
  PortDevices Ports(O.Ports);

  PeiPhase &Phase = R.Phase;
  Phase.ServicesPointer = M.PeiServices();
  Phase.BootMode = Cfg.BootMode;
  Phase.BootModeStatus = Cfg.BootModeStatus;
  Phase.Volumes = L.Volumes;
  Phase.Memory.BoardBase = O.MemoryBase;
  Phase.Memory.BoardSize = O.MemorySize;
  if (!Phase.Hobs.Build(M.Memory(), PEI_HEAP_BASE, PEI_HEAP_SIZE, Cfg.BootMode)) {
    throw Error("emulator: the PEI heap could not be written");
  }
  R.HobsAtStart = Phase.Hobs.Shape(M.Memory());
  for (const FlashModule &Mod : L.Modules) {
    auto It = Mod.Image.Symbols.find("FormatToBuffer");
    if (Mod.Problem.empty() && It != Mod.Image.Symbols.end()) {
      M.WatchMessages(Mod.Image.ImageBase + It->second);
    }
  }
  M.SetServiceHandler(
      [&](uint32_t Index, const std::function<std::optional<uint32_t>(uint32_t)> &Arg) {
        size_t Before = Phase.Calls.size();
        ServiceOutcome Out = CallService(Phase, M.Memory(), Index, Arg);
        for (size_t I = Before; I < Phase.Calls.size(); ++I) Phase.Calls[I].Tick = M.Tick();
        // The core's callback on the FV-info PPIs, before any module's.
        if (Out.Status == STATUS_SUCCESS && !Out.Fault) {
          if (Index == uint32_t(PeiService::InstallPpi)) {
            Watch.Look(Phase, M.Memory(), StepsBegun);
          } else if (Index == uint32_t(PeiService::ReInstallPpi)) {
            Watch.LookAtReinstalled(Phase, M.Memory(), Arg(2).value_or(0), StepsBegun);
          }
        }
        if (Out.Unsupported && O.Strict && !Out.Fault) {
          Out.Fault =
              fmt::format("{} (table entry {}) is not modelled, and --strict makes that a fault",
                          ServiceInfo(Index).Name, Index);
        }
        return Out;
      });
  // A device access belongs to the module whose code made it (a notify
  // callback runs inside another module's service call).
  auto Who = [&] {
    const FlashModule *Mod = ModuleAt(L, M.Register(UC_X86_REG_EIP));
    return Mod ? Mod->File.Label() : Phase.Module;
  };
  PciBus Pci(O.Pci);
  // The accesses to named PCI functions, into the one device log.
  auto DrainPci = [&] {
    for (const PciAccess &A : Pci.Accesses) {
      Ports.Record(DeviceAccess(A.Write ? sim::AccessKind::PciWrite : sim::AccessKind::PciRead,
                                A.Bdf << 12 | A.Register, A.Value, A.Size, M.Tick(), Who()));
    }
    Pci.Accesses.clear();
  };
  M.SetPciHandler([&](bool Write, uint32_t Bdf, uint32_t Register, int Size, uint32_t Value) {
    uint32_t V = 0;
    if (Write) {
      Pci.Write(Bdf, Register, Size, Value);
    } else {
      V = Pci.Read(Bdf, Register, Size);
    }
    DrainPci();
    return V;
  });
  M.SetPortHandler(
      [&](bool Write, uint16_t Port, int Size, uint32_t Value) -> std::optional<uint32_t> {
        if (Write && Pci.PortOut(Port, Size, Value)) {
          DrainPci();
          return 0;
        }
        if (!Write) {
          if (auto V = Pci.PortIn(Port, Size)) {
            DrainPci();
            return V;
          }
        }
        if (Write) {
          if (Ports.Out(Port, Size, Value, M.Tick(), Who())) return 0;
          return std::nullopt;
        }
        return Ports.In(Port, Size, M.Tick(), Who());
      });
  M.SetMmioObserver([&](bool Write, uint32_t Address, int Size, uint32_t Value) {
    Ports.Record(DeviceAccess(Write ? sim::AccessKind::MmioWrite : sim::AccessKind::MmioRead,
                              Address, Value, uint8_t(Size), M.Tick(), Who()));
  });

  if (O.Attach) O.Attach(M);

  // Each call may run what is left of the phase's budget, at most a call's.
  // Nothing is left: the call is not made, and ends as a hang would.
  auto Run = [&](uint32_t Address, const std::vector<Arg> &Args, uint64_t &Limit) {
    Phase.CallsFloor = Phase.Calls.size();
    Limit = std::min(O.MaxInstructions, R.PhaseBudget - R.PhaseInstructions);
    CallResult C;
    if (Limit == 0) {
      C.Failure = Fault{"the phase's instruction budget was spent before this call", Address, ""};
      C.Failure->Hung = true;
      C.TickStart = C.TickEnd = M.Tick();
      return C;
    }
    M.Config().InstructionLimit = Limit;
    C = RequireCdecl(M.Call(Address, Args), M);
    R.PhaseInstructions += std::min(C.Instructions, Limit);
    return C;
  };

  size_t EventsKept = 0;
  auto Record = [&](size_t Module, std::string What, CallResult C, size_t FirstService) {
    const size_t Room = PHASE_EVENT_LIMIT - EventsKept;
    if (C.Events.size() > Room) {
      R.RecordsLeftOut += C.Events.size() - Room;
      C.Events.resize(Room);
    }
    EventsKept += C.Events.size();
    PeiCall Call{Module, std::move(What), std::move(C), {}, M.ExtendedCmos(), std::nullopt};
    Call.Services.assign(Phase.Calls.begin() + FirstService, Phase.Calls.end());
    R.Calls.push_back(std::move(Call));
  };

  // Entries announced through the first module's debug channel: the PEI
  // core's first, so that the trail starts a new boot as on a board. The
  // PEI core names itself in its message; the others pass their name as a
  // string argument, so that both the plain and the directive path of the
  // channel's engine are used.
  size_t Channel = 0;
  while (Channel < L.Modules.size() &&
         (!L.Modules[Channel].Problem.empty() ||
          !L.Modules[Channel].Image.Symbols.count("TrailDebugPrint"))) {
    ++Channel;
  }
  auto AnnounceEntry = [&](const Announcer &A) {
    const FlashModule &Mod = L.Modules[Channel];
    const bool Core = A.Name == "PEICORE";
    Phase.Module = Core ? "PEI core" : A.Name;
    std::vector<Arg> Args{Arg::Word(ANNOUNCE_LEVEL)};
    if (Core) {
      Args.push_back(Arg::Text("PEICORE.ENTRY([%g])\n"));
    } else {
      Args.push_back(Arg::Text("%a.ENTRY([%g])\n"));
      Args.push_back(Arg::Text(A.Name));
    }
    Args.push_back(Arg::Blob(GuidBytes(A.Guid)));
    uint64_t Limit = 0;
    CallResult C = Run(Mod.Image.ImageBase + Mod.Image.Symbols.at("TrailDebugPrint"), Args, Limit);
    const bool Returned = !C.Failure && !C.Stopped;
    Record(Channel,
           (Core ? std::string("PEI core") : A.Name) + " entry, announced through " +
               Mod.File.Label() + "'s TrailDebugPrint",
           std::move(C), Phase.Calls.size());
    R.Calls.back().Announced = A;
    return Returned;
  };
  bool Announced = true;
  if (Channel < L.Modules.size()) {
    // The emulator's own announcement of the core: its fault is reported
    // with the calls, and the modules are dispatched all the same.
    if (O.AnnounceCore) {
      AnnounceEntry({"PEICORE", EMULATED_PEI_CORE_GUID});
      R.CoreAnnouncer = L.Modules[Channel].File.Label();
    }
    for (size_t I = 0; Announced && I < O.AnnounceBefore.size(); ++I) {
      Announced = AnnounceEntry(O.AnnounceBefore[I]);
    }
  }

  // The module a notification's registrant or a file handle names, or
  // Fallback.
  auto ModuleNamed = [&](const std::string &Label, size_t Fallback) {
    for (size_t I = 0; I < L.Modules.size(); ++I) {
      if (L.Modules[I].File.Label() == Label) return I;
    }
    return Fallback;
  };
  auto ModuleOfFile = [&](uint32_t FileAddress) -> std::optional<size_t> {
    for (size_t I = 0; I < L.Modules.size(); ++I) {
      if (L.Modules[I].File.FileAddress == FileAddress) return I;
    }
    return std::nullopt;
  };
  // A notification run for the module at Index (which made it due).
  auto Notify = [&](size_t Index, const Notification &N, uint32_t Ppi) {
    size_t FirstN = Phase.Calls.size();
    Phase.Module = N.Registrant;
    uint64_t NLimit = 0;
    CallResult NC =
        Run(N.Descriptor.Pointer,
            {Arg::Word(M.PeiServices()), Arg::Word(N.Descriptor.Address), Arg::Word(Ppi)}, NLimit);
    EntryRun NE = Classify(NC, L, R, NLimit,
                           CallbackText(Phase.Ppis, N.Descriptor.Pointer, N.Descriptor.Address,
                                        GuidText(N.Descriptor.Name)));
    Record(Index, "notify " + GuidText(N.Descriptor.Name) + " of " + N.Registrant, std::move(NC),
           FirstN);
    return NE;
  };
  // Dispatch-time notifications that fell due: run now, in order, and
  // those that fall due while they run, until none is left or the phase
  // has run its most.
  size_t NotificationRuns = 0;
  auto RunDue = [&](size_t Index, EntryRun &E) {
    while (!Phase.PendingDispatchNotifies.empty() && E.How == EntryRun::End::Returned) {
      std::vector<Notification> Due;
      Due.swap(Phase.PendingDispatchNotifies);
      for (size_t I = 0; I < Due.size(); ++I) {
        if (E.How != EntryRun::End::Returned) break;
        if (NotificationRuns >= NOTIFICATION_RUN_LIMIT) {
          Phase.DispatchNotifiesDropped += Due.size() - I + Phase.PendingDispatchNotifies.size();
          Phase.PendingDispatchNotifies.clear();
          break;
        }
        ++NotificationRuns;
        const Notification &N = Due[I];
        const InstalledPpi *P = Phase.Ppis.Locate(N.Descriptor.Name, 0);
        EntryRun NE = Notify(Index, N, P ? P->Descriptor.Pointer : 0);
        if (NE.How != EntryRun::End::Returned) E = NE;
      }
    }
  };
  std::vector<bool> Entered(L.Modules.size(), false);
  // Once the module that installed permanent memory returns: the switch,
  // the memory-discovered PPI's notifications, then the second runs of the
  // modules registered for shadowing, each as soon as its first is done.
  auto AfterModule = [&](size_t Index, EntryRun &E) {
    PermanentMemory &Mem = Phase.Memory;
    if (E.How == EntryRun::End::Returned && Mem.Installed && !Mem.Switched) {
      Phase.Module = "PEI core";
      R.Switch = SwitchToPermanentMemory(Phase, M.Memory());
      R.Switch->Tick = M.Tick();
      R.Switch->CallsBefore = R.Calls.size();
      if (!R.Switch->Problem.empty()) {
        E = EntryRun{};
        E.How = EntryRun::End::Faulted;
        E.Detail = "the switch to permanent memory failed: " + R.Switch->Problem;
        return;
      }
      // What else lived in temporary RAM moves too; every call from here
      // on runs on a stack in permanent memory with the services there.
      Migration &Moved = R.Switch->Migrated.emplace(MigrateTemporaryRam(
          Phase, M.Memory(), {CAR_BASE, CAR_SIZE, PEI_HEAP_BASE, PEI_HEAP_SIZE}, *R.Switch));
      if (Moved.Problem.empty()) {
        try {
          Moved.Core = M.MoveToPermanentMemory(Moved.StackBase, Moved.StackSize, Moved.CorePage);
          Phase.ServicesPointerBefore = Phase.ServicesPointer;
          Phase.ServicesPointer = M.PeiServices();
        } catch (const Error &X) {
          Moved.Problem = X.what();
        }
      }
      if (!Moved.Problem.empty()) {
        E = EntryRun{};
        E.How = EntryRun::End::Faulted;
        E.Detail = "the move from temporary RAM to permanent memory failed: " + Moved.Problem;
        return;
      }
      for (const Notification &N :
           Phase.Ppis.NotificationsFor(MemoryDiscoveredPpi(), PPI_FLAG_NOTIFY_TYPES)) {
        if (E.How != EntryRun::End::Returned) break;
        EntryRun NE = Notify(ModuleNamed(N.Registrant, Index), N, 0);
        if (NE.How != EntryRun::End::Returned) E = NE;
        RunDue(Index, E);
      }
    }
    for (size_t I = 0; Mem.Switched && I < Phase.Shadows.size(); ++I) {
      if (E.How != EntryRun::End::Returned) break;
      std::optional<size_t> Which = ModuleOfFile(Phase.Shadows[I].FileHandle);
      if (Phase.Shadows[I].Done || (Which && !Entered[*Which])) continue;
      Phase.Shadows[I].Done = true;
      if (!Which) continue;
      const FlashModule &Mod = L.Modules[*Which];
      ShadowRun S;
      S.Module = *Which;
      Phase.Module = "PEI core";
      ShadowCopy Copy = CopyToPermanentMemory(Mod, Phase, M.Memory());
      if (!Copy.Problem.empty()) {
        S.Problem = Copy.Problem;
        R.Shadowed.push_back(std::move(S));
        continue;
      }
      S.Address = Copy.Image.ImageBase;
      S.Size = uint32_t(Copy.Image.LoadAddress + Copy.Image.Bytes.size() - S.Address);
      M.AddCode(Copy.Image);
      if (auto It = Copy.Image.Symbols.find("FormatToBuffer"); It != Copy.Image.Symbols.end()) {
        M.WatchMessages(Copy.Image.ImageBase + It->second);
      }
      if (O.Copied) O.Copied(Mod.Image, Copy.Image);
      Phase.Module = Mod.File.Label();
      size_t First = Phase.Calls.size();
      uint64_t Limit = 0;
      CallResult C = Run(Copy.Image.EntryAddress(),
                         {Arg::Word(Mod.File.FileAddress), Arg::Word(M.PeiServices())}, Limit);
      S.Run = Classify(C, L, R, Limit,
                       fmt::format("in the second run of {}, from permanent memory at 0x{:08X}",
                                   Mod.File.Label(), S.Address));
      Record(*Which,
             fmt::format("_ModuleEntryPoint again, from permanent memory at 0x{:08X}", S.Address),
             std::move(C), First);
      if (S.Run.How != EntryRun::End::Returned) E = S.Run;
      S.Copy = std::move(Copy.Image);
      R.Shadowed.push_back(std::move(S));
      RunDue(*Which, E);
    }
  };

  // The files the dispatcher walks: the modules, then the FV-image file of
  // each inner volume, then the modules of volumes modules announce; each
  // with what it stands for (a module, or an inner volume).
  struct Slot {
    bool Module = true;
    size_t Index = 0;  // into Layout.Modules, or Layout.Reached
  };
  std::vector<Slot> Slots;
  std::vector<bool> Known(L.Reached.size(), false);
  if (!Known.empty()) Known[0] = true;
  std::vector<PeimFile> Files;
  for (size_t I = 0; I < L.Modules.size(); ++I) {
    Files.push_back(L.Modules[I].File);
    Slots.push_back({true, I});
  }
  for (size_t K = 1; K < L.Reached.size(); ++K) {
    Files.push_back(L.Reached[K].ImageFile);
    Slots.push_back({false, K});
  }
  const Guid FvInfoGuid = GuidFromText(FV_INFO_PPI_GUID_TEXT);

  // The volumes modules announced during the step that just ended: one the
  // layout holds already (inside an FV-image file not yet processed) is
  // known from now on; any other joins the layout, its modules loaded and
  // added to the files being dispatched.
  struct ModuleAnnouncement {
    size_t Volume = 0;
    size_t Step = 0;  // dispatch steps begun when it was announced
    std::string By;
  };
  std::vector<ModuleAnnouncement> FromModules;
  // The modules of a volume found during the phase, loaded, made code and
  // added to the files being dispatched.
  auto AddModules = [&](const std::vector<uint8_t> &Bytes, uint32_t Base, const std::string &Name,
                        size_t K) {
    FlashLayout &Lay = R.Layout;
    std::vector<FlashModule> Mods;
    try {
      Mods = LoadAnnouncedModules(Bytes, Base, Name, K, L.Path, Phase, M.Memory(), Lay.Damage);
    } catch (const Error &E) {
      Lay.Reached[K].Problem = E.what();
    }
    for (FlashModule &Mod : Mods) {
      if (Mod.Problem.empty()) {
        M.AddCode(Mod.Image);
        auto It = Mod.Image.Symbols.find("FormatToBuffer");
        if (It != Mod.Image.Symbols.end()) M.WatchMessages(Mod.Image.ImageBase + It->second);
      }
      Files.push_back(Mod.File);
      Slots.push_back({true, Lay.Modules.size()});
      Lay.Modules.push_back(std::move(Mod));
      Entered.push_back(false);
    }
  };
  auto TakeAnnounced = [&] {
    FlashLayout &Lay = R.Layout;
    for (AnnouncedVolume &A : Watch.Taken()) {
      size_t K = 1;
      while (K < Lay.Reached.size() && !(Lay.Reached[K].Base == A.Base && !Known[K])) ++K;
      if (K == Lay.Reached.size()) {
        ReachedVolume V;
        V.Base = A.Base;
        V.Length = A.Length;
        V.Format = A.Format;
        V.FvName = A.FvName;
        V.InRam = true;
        V.AnnouncedBy = A.Module;
        V.Info2 = A.Info2;
        V.AuthenticationStatus = A.AuthenticationStatus;
        V.Label = fmt::format("volume 0x{:08X} announced by {}", A.Base, A.Module);
        Lay.Reached.push_back(std::move(V));
        Known.push_back(true);
        Phase.Module = "PEI core";
        AddModules(A.Bytes, A.Base,
                   fmt::format("the volume at 0x{:08X} {} announced", A.Base, A.Module), K);
        // Its FV-image files are candidates like those of the first volume;
        // the volumes inside are known once the core has processed them.
        const size_t First = Lay.Reached.size();
        for (InnerVolume &In : PlaceInnerVolumes(A, Phase, M.Memory())) {
          ReachedVolume IV;
          IV.Base = In.Base;
          IV.Length = In.Length;
          IV.Format = In.Format;
          IV.FvName = In.FvName;
          IV.Parent = In.Parent ? First + *In.Parent : K;
          IV.ImageFile = In.ImageFile;
          IV.Lzma = In.Lzma;
          IV.InRam = true;
          IV.FvInfo = In.FvInfo;
          IV.Problem = In.Problem;
          IV.Label = fmt::format(
              "{} of FV image {}{} in {}",
              In.Problem.empty() ? fmt::format("volume 0x{:08X}", In.Base) : "the volume",
              In.ImageFile.Label(), In.Lzma ? " (LZMA)" : "", Lay.Reached[*IV.Parent].Label);
          const size_t KI = Lay.Reached.size();
          Lay.Reached.push_back(std::move(IV));
          Known.push_back(false);
          Files.push_back(In.ImageFile);
          Slots.push_back({false, KI});
          if (In.Problem.empty()) {
            AddModules(In.Bytes, In.Base, fmt::format("{} ({})", L.Path, Lay.Reached[KI].Label),
                       KI);
          }
        }
      } else {
        Known[K] = true;
      }
      FromModules.push_back({K, A.Step, A.Module});
    }
  };

  // The core processes a dispatched FV-image file: it installs the FV-info
  // PPI for the volume inside (the notifications on it run at once, the
  // core not being inside a module) and adds the volume to those
  // FfsFindNextVolume finds, whose files are then dispatched with the rest.
  auto Announce = [&](size_t K) -> EntryRun {
    const ReachedVolume &V = L.Reached[K];
    EntryRun E;
    Phase.Module = "PEI core";
    const size_t First = Phase.Calls.size();
    CallResult C;
    C.TickStart = C.TickEnd = M.Tick();
    PpiDescriptor D{V.FvInfo, PPI_FLAG_PPI | PPI_FLAG_TERMINATE_LIST, FvInfoGuid,
                    V.FvInfo + FV_INFO_PPI_AT};
    const bool Installed = Phase.Ppis.Install(D, "PEI core");
    LogServiceCall(Phase, {"PEI core", uint32_t(PeiService::InstallPpi),
                           Installed ? STATUS_SUCCESS : STATUS_OUT_OF_RESOURCES,
                           Installed ? fmt::format("PPI {} installed for the {}",
                                                   FV_INFO_PPI_GUID_TEXT, V.Label)
                                     : "the PPI table is full",
                           M.Tick()});
    Record(0, "PEI core: FV image " + V.ImageFile.Label() + " processed", std::move(C), First);
    if (!Installed) {
      E.Status = STATUS_OUT_OF_RESOURCES;
      return E;
    }
    Known[K] = true;
    // A module may have announced the volume first: it is listed once.
    if (std::find(Phase.Volumes.begin(), Phase.Volumes.end(), V.Base) == Phase.Volumes.end()) {
      Phase.Volumes.push_back(V.Base);
    }
    for (const Notification &N : Phase.Ppis.NotificationsFor(FvInfoGuid, PPI_FLAG_NOTIFY_TYPES)) {
      EntryRun NE = Notify(ModuleNamed(N.Registrant, 0), N, D.Pointer);
      if (NE.How != EntryRun::End::Returned) return NE;
    }
    RunDue(ModuleNamed(Phase.Module, 0), E);
    return E;
  };

  // A module's entry, its dispatch-time notifications, and what follows
  // its return (the switch to permanent memory, the shadowed runs).
  auto RunModule = [&](size_t Index) -> EntryRun {
    const FlashModule &Mod = L.Modules[Index];
    if (!Mod.Problem.empty()) {
      EntryRun E;
      E.How = EntryRun::End::Faulted;
      E.Detail = Mod.Problem;
      return E;
    }
    Phase.Module = Mod.File.Label();
    size_t First = Phase.Calls.size();
    // The file handle a PEIM gets is the address of its FFS header.
    uint64_t Limit = 0;
    CallResult C = Run(Mod.Image.EntryAddress(),
                       {Arg::Word(Mod.File.FileAddress), Arg::Word(M.PeiServices())}, Limit);
    EntryRun E = Classify(C, L, R, Limit);
    Record(Index, "_ModuleEntryPoint", std::move(C), First);
    Entered[Index] = true;
    // Dispatch-time notifications run once the module has returned.
    RunDue(Index, E);
    AfterModule(Index, E);
    return E;
  };

  if (Announced) {
    R.Dispatch = Dispatch(
        Files, [&](const Guid &G) { return Phase.Ppis.Has(G); },
        [&](const PeimFile &F) -> EntryRun {
          ++StepsBegun;
          const Slot S = Slots[size_t(&F - Files.data())];
          EntryRun E = S.Module ? RunModule(S.Index) : Announce(S.Index);
          TakeAnnounced();
          return E;
        },
        [&](size_t I) {
          const Slot S = Slots[I];
          return S.Module ? bool(Known[L.Modules[S.Index].Volume])
                          : bool(Known[*L.Reached[S.Index].Parent]);
        });
  }
  // The FV-image files' steps are the volumes' announcements, in order
  // with those modules made; the steps left are the modules'.
  std::vector<DispatchStep> Steps;
  size_t Next = 0;  // of FromModules
  auto ModulesAnnounced = [&](size_t Begun, uint32_t Pass) {
    for (; Next < FromModules.size() && FromModules[Next].Step <= Begun; ++Next) {
      R.Announced.push_back({FromModules[Next].Volume, Pass, "announced by " + FromModules[Next].By,
                             Steps.size(), EntryRun{}});
    }
  };
  ModulesAnnounced(0, 1);
  for (size_t N = 0; N < R.Dispatch.Steps.size(); ++N) {
    DispatchStep &S = R.Dispatch.Steps[N];
    const Slot Of = Slots[S.File];
    const uint32_t Pass = S.Pass;
    if (Of.Module) {
      S.File = Of.Index;
      Steps.push_back(std::move(S));
    } else {
      R.Announced.push_back({Of.Index, S.Pass, S.Depex, Steps.size(), std::move(S.Run)});
    }
    ModulesAnnounced(N + 1, Pass);
  }
  R.Dispatch.Steps = std::move(Steps);
  std::vector<std::pair<size_t, std::string>> Left;
  for (auto &[File, Why] : R.Dispatch.NotDispatched) {
    if (Slots[File].Module) {
      Left.push_back({Slots[File].Index, std::move(Why)});
    } else {
      R.NotAnnounced.push_back({Slots[File].Index, std::move(Why)});
    }
  }
  R.Dispatch.NotDispatched = std::move(Left);
  R.RefusedVolumes = Watch.Refusals();
  R.RefusedVolumesLeftOut = Watch.RefusalsLeftOut();
  // The modules announced after the dispatch, once every module returned.
  const bool AllReturned =
      Announced && std::all_of(R.Calls.begin(), R.Calls.end(),
                               [](const PeiCall &C) { return !C.Call.Failure && !C.Call.Stopped; });
  for (size_t I = 0; AllReturned && Channel < L.Modules.size() && I < O.AnnounceAfter.size(); ++I) {
    if (!AnnounceEntry(O.AnnounceAfter[I])) break;
  }
  R.HobsAtEnd = Phase.Hobs.Shape(M.Memory());
  R.Devices = Ports.Events();
  R.Uart = Ports.UartText();
  R.RecordsLeftOut += Ports.RecordsLeftOut();
  R.UartLeftOut = Ports.UartLeftOut();
  R.CmosAfter = M.ExtendedCmos();
  return R;
}

}  // namespace pulsetrail::emu
