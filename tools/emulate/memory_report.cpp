#include "tools/emulate/memory_report.h"

#include <fmt/core.h>

#include "tools/common/status.h"
#include "tools/emulate/pei_report.h"
#include "tools/emulate/report.h"

namespace pulsetrail::emu {

namespace {

// "16 MiB at 0x01000000-0x01FFFFFF"; sizes off a MiB in KiB or bytes.
std::string Range(uint64_t Base, uint64_t Length) {
  std::string Size = Length % (1u << 20) == 0   ? fmt::format("{} MiB", Length >> 20)
                     : Length % (1u << 10) == 0 ? fmt::format("{} KiB", Length >> 10)
                                                : fmt::format("0x{:X} bytes", Length);
  return fmt::format("{} at 0x{:08X}-0x{:08X}", Size, Base, Base + Length - 1);
}

std::string ShapeText(const HobListShape &S) {
  if (!S.Problem.empty()) return fmt::format("at 0x{:08X}: {}", S.Address, S.Problem);
  return fmt::format("{} HOB{}, {} bytes at 0x{:08X}", Grouped(S.Hobs), S.Hobs == 1 ? "" : "s",
                     Grouped(S.Bytes), S.Address);
}

Json ShapeJson(const HobListShape &S) {
  return {{"address", Address{S.Address}},
          {"hobs", S.Hobs},
          {"bytes", S.Bytes},
          {"problem", S.Problem}};
}

std::string Span(uint32_t Base, uint32_t Size) {
  return fmt::format("0x{:08X}-0x{:08X}", Base, uint64_t(Base) + Size - 1);
}

std::string MovedPpiText(const MovedPpi &P) {
  std::string Out = fmt::format("{} {} of {}", P.Notification ? "notification on" : "PPI", P.Name,
                                P.By.empty() ? "an unknown module" : P.By);
  if (!P.Where.empty()) return Out + ": " + P.Where;
  if (P.From == P.To) return Out + fmt::format(": descriptor at 0x{:08X}, its pointers", P.To);
  return Out + fmt::format(": descriptor 0x{:08X} -> 0x{:08X}", P.From, P.To);
}

// What moved from temporary RAM, for the section on permanent memory.
std::string MigrationText(const Migration &M) {
  if (!M.Problem.empty())
    return fmt::format("    the move from temporary RAM FAILED: {}\n", M.Problem);
  std::string Out =
      fmt::format("    stack        {} from the switch on ({} before)\n",
                  Range(M.StackBase, M.StackSize), Range(M.From.StackBase, M.From.StackSize));
  Out += fmt::format(
      "    core data    services pointer 0x{:08X} -> 0x{:08X} (held at IDT base - 4), IDT 0x{:08X} "
      "-> "
      "0x{:08X}, GDT 0x{:08X} -> 0x{:08X}\n",
      M.Core.ServicesPointerFrom, M.Core.ServicesPointer, M.Core.IdtFrom, M.Core.Idt,
      M.Core.GdtFrom, M.Core.Gdt);
  const char *Label = "    moved        ";
  for (const MovedRange &R : M.Moved) {
    Out += fmt::format("{}{}: {} -> 0x{:08X}\n", Label, R.What, Span(R.From, R.Bytes), R.To);
    Label = "                 ";
  }
  auto List = [&](const char *Head, const std::vector<MovedPpi> &Items, size_t Count) {
    if (Count == 0) return;
    const char *L = Head;
    for (const MovedPpi &P : Items) {
      Out += fmt::format("{}{}\n", L, MovedPpiText(P));
      L = "                 ";
    }
    if (Count > Items.size()) {
      Out += fmt::format("{}and {} more, not listed\n", L, Grouped(Count - Items.size()));
    }
  };
  List("    converted    ", M.Converted, M.ConvertedCount);
  List("    left behind  ", M.LeftBehind, M.LeftBehindCount);
  return Out;
}

Json MovedPpiJson(const MovedPpi &P) {
  return {{"guid", P.Name},      {"notification", P.Notification},
          {"by", P.By},          {"from", Address{P.From}},
          {"to", Address{P.To}}, {"where", P.Where}};
}

Json MigrationJson(const Migration &M) {
  Json Moved = Json::array(), Converted = Json::array(), Left = Json::array();
  for (const MovedRange &R : M.Moved) {
    Moved.push_back(
        {{"what", R.What}, {"from", Address{R.From}}, {"to", Address{R.To}}, {"bytes", R.Bytes}});
  }
  for (const MovedPpi &P : M.Converted) Converted.push_back(MovedPpiJson(P));
  for (const MovedPpi &P : M.LeftBehind) Left.push_back(MovedPpiJson(P));
  auto FromTo = [](uint32_t From, uint32_t To) {
    return Json{{"from", Address{From}}, {"to", Address{To}}};
  };
  return {{"stack", {{"address", Address{M.StackBase}}, {"size", M.StackSize}}},
          {"stack_before", {{"address", Address{M.From.StackBase}}, {"size", M.From.StackSize}}},
          {"services_pointer", FromTo(M.Core.ServicesPointerFrom, M.Core.ServicesPointer)},
          {"idt", FromTo(M.Core.IdtFrom, M.Core.Idt)},
          {"gdt", FromTo(M.Core.GdtFrom, M.Core.Gdt)},
          {"moved", Moved},
          {"converted", Converted},
          {"converted_count", M.ConvertedCount},
          {"left_behind", Left},
          {"left_behind_count", M.LeftBehindCount},
          {"problem", M.Problem}};
}

const char *EndName(EntryRun::End E) {
  static const char *const Names[] = {"returned", "hung", "faulted", "reset"};
  return Names[int(E)];
}

}  // namespace

bool MemoryPhaseUsed(const PeiRunResult &R) {
  return R.Phase.Memory.Installed || !R.Phase.Shadows.empty();
}

std::string SwitchLine(const MemorySwitch &S) {
  if (!S.Problem.empty()) return "switch to permanent memory FAILED: " + S.Problem;
  return fmt::format(
      "permanent memory in use: the HOB list moved to 0x{:08X}, the memory-discovered PPI "
      "installed",
      S.After.Address);
}

std::string MigrationLine(const MemorySwitch &S) {
  if (!S.Migrated) return "";
  const Migration &M = *S.Migrated;
  if (!M.Problem.empty()) return "the move from temporary RAM FAILED: " + M.Problem;
  return fmt::format(
      "calls run on the stack at {} in permanent memory from here on, the services pointer at "
      "0x{:08X}; {} PPI record(s) converted, {} left in temporary RAM",
      Span(M.StackBase, M.StackSize), M.Core.ServicesPointer, Grouped(M.ConvertedCount),
      Grouped(M.LeftBehindCount));
}

std::string PermanentMemoryText(const PeiRunResult &R) {
  const PermanentMemory &M = R.Phase.Memory;
  std::string Out = fmt::format("\n  permanent memory (the board has {})\n",
                                M.BoardSize ? Range(M.BoardBase, M.BoardSize) : "none");
  if (!M.Installed) {
    Out += "    not installed: no module called InstallPeiMemory with a range it accepts\n";
  } else {
    Out += fmt::format("    installed by {}: {}\n", M.InstalledBy, Range(M.Base, M.Length));
  }
  if (R.Switch) {
    const MemorySwitch &S = *R.Switch;
    if (!S.Problem.empty()) {
      Out += fmt::format("    the switch FAILED once {} returned: {}\n", S.InstalledBy, S.Problem);
    } else {
      Out +=
          fmt::format("    HOB list     {} when {} returned\n", ShapeText(S.Before), S.InstalledBy);
      Out += fmt::format(
          "                 {} once moved, with the memory-discovered PPI's "
          "descriptor\n",
          ShapeText(S.After));
    }
  }
  Out += fmt::format("    {} {} at the end of the phase\n",
                     R.Switch ? "            " : "HOB list    ", ShapeText(R.HobsAtEnd));
  if (R.Switch && R.Switch->Migrated) Out += MigrationText(*R.Switch->Migrated);
  for (const ShadowRun &S : R.Shadowed) {
    const std::string Name = R.Layout.Modules[S.Module].File.Label();
    if (!S.Problem.empty()) {
      Out += fmt::format("    {:<12} not run again: {}\n", Name, S.Problem);
    } else {
      Out += fmt::format(
          "    {:<12} run again from permanent memory at 0x{:08X}: {}, {} "
          "instructions (its copy 0x{:08X}-0x{:08X})\n",
          Name, S.Address, EntryRunText(S.Run), Grouped(S.Run.Instructions), S.Address,
          S.Address + S.Size - 1);
    }
  }
  for (const ShadowRequest &Q : R.Phase.Shadows) {
    if (Q.Done) continue;
    std::string Name = fmt::format("0x{:08X}", Q.FileHandle);
    for (const FlashModule &Mod : R.Layout.Modules) {
      if (Mod.File.FileAddress == Q.FileHandle) Name = Mod.File.Label();
    }
    Out += fmt::format("    {:<12} not run again: {} (RegisterForShadow by {})\n", Name,
                       M.Switched ? "the phase stopped first" : "permanent memory was never in use",
                       Q.RegisteredBy);
  }
  return Out;
}

Json PermanentMemoryJson(const PeiRunResult &R) {
  const PermanentMemory &M = R.Phase.Memory;
  Json J;
  J["board"] = {{"address", Address{M.BoardBase}}, {"size", M.BoardSize}};
  J["installed"] =
      M.Installed ? Json{{"by", M.InstalledBy}, {"address", Address{M.Base}}, {"length", M.Length}}
                  : Json(nullptr);
  if (R.Switch) {
    J["switch"] = {
        {"hob_list_before", ShapeJson(R.Switch->Before)},
        {"hob_list_after", ShapeJson(R.Switch->After)},
        {"problem", R.Switch->Problem},
        {"migration", R.Switch->Migrated ? MigrationJson(*R.Switch->Migrated) : Json(nullptr)}};
  } else {
    J["switch"] = nullptr;
  }
  J["hob_list_at_start"] = ShapeJson(R.HobsAtStart);
  J["hob_list_at_end"] = ShapeJson(R.HobsAtEnd);
  Json Shadowed = Json::array();
  for (const ShadowRun &S : R.Shadowed) {
    Shadowed.push_back({{"module", R.Layout.Modules[S.Module].File.Label()},
                        {"address", S.Problem.empty() ? Json(Address{S.Address}) : Json(nullptr)},
                        {"size", S.Problem.empty() ? Json(S.Size) : Json(nullptr)},
                        {"problem", S.Problem},
                        {"end", S.Problem.empty() ? Json(EndName(S.Run.How)) : Json(nullptr)},
                        {"status", RegisterValue{S.Run.Status, 32}},
                        {"detail", S.Run.Detail},
                        {"instructions", S.Run.Instructions}});
  }
  J["shadowed"] = Shadowed;
  Json Waiting = Json::array();
  for (const ShadowRequest &Q : R.Phase.Shadows) {
    if (!Q.Done) {
      Waiting.push_back(
          {{"file_address", Address{Q.FileHandle}}, {"registered_by", Q.RegisteredBy}});
    }
  }
  J["not_shadowed"] = Waiting;
  return J;
}

}  // namespace pulsetrail::emu
