#include "tools/emulate/dispatcher.h"

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/image/ffs.h"
#include "tools/image/flash.h"

namespace pulsetrail::emu {

std::string PeimFile::Label() const { return UiName.empty() ? GuidText(Name) : UiName; }

std::vector<PeimFile> FindPeims(const std::vector<uint8_t> &Bytes, uint32_t Base,
                                const std::string &Name, std::vector<DamageRecord> *Damage) {
  auto Taken = [](const FileNode &F) {
    // A deleted or not yet valid file is never dispatched, as by a PEI core.
    return (F.Type == FV_FILETYPE_PEIM || F.Type == FV_FILETYPE_COMBINED_PEIM_DRIVER) &&
           !*FfsStateProblem(F.StateBits);
  };
  // Damage inside a PEIM's own file is that module's: it is not run, and
  // the others are. Damage anywhere else refuses the volume, or is the
  // caller's to report.
  const FlashImage Fv = ReadLoneVolume(Bytes, Name, Base, Taken, Damage);
  if (Fv.Volumes.empty()) return {};  // its header is damage
  std::vector<PeimFile> Out;
  for (const FileNode &F : Fv.Volumes[0].Files) {
    if (!Taken(F)) continue;
    PeimFile P;
    if (std::string Damage = F.FirstProblem(Fv); !Damage.empty()) {
      P.Problem = fmt::format("{}: {}", Name, Damage);
    }
    P.Name = F.Name;
    P.VolumeBase = Base;
    P.FileAddress = Base + uint32_t(F.Offset);
    P.FileType = F.Type;
    bool HaveImage = false;
    P.UiName = F.UiName;
    for (const SectionNode &S : F.Sections) {
      auto Contents = [&] {
        return std::vector<uint8_t>(Bytes.begin() + S.DataOffset,
                                    Bytes.begin() + S.DataOffset + S.DataSize);
      };
      if (S.Type == EFI_SECTION_PEI_DEPEX && !P.Depex) {
        P.Depex = Contents();
      } else if ((S.Type == EFI_SECTION_TE || S.Type == EFI_SECTION_PE32) && !HaveImage) {
        HaveImage = true;
        P.ImageForm = S.Type == EFI_SECTION_TE ? PeimFile::Form::Te : PeimFile::Form::Pe32;
        P.ImageAddress = Base + uint32_t(S.DataOffset);
        P.ImageSize = S.DataSize;
      }
    }
    if (!HaveImage && P.Problem.empty()) {
      throw FileError(Name, F.Offset,
                      fmt::format("PEIM {} has no TE or PE32 section", GuidText(F.Name)));
    }
    Out.push_back(std::move(P));
  }
  return Out;
}

DispatchResult Dispatch(const std::vector<PeimFile> &Files,
                        const std::function<bool(const Guid &)> &Installed,
                        const std::function<EntryRun(const PeimFile &)> &Run,
                        const std::function<bool(size_t)> &Reachable) {
  DispatchResult R;
  std::vector<bool> Done(Files.size(), false);
  std::vector<std::string> LastVerdict(Files.size());
  bool Progress = true;
  while (Progress && !R.Stopped) {
    Progress = false;
    ++R.Passes;
    for (size_t I = 0; I < Files.size() && !R.Stopped; ++I) {
      // Files a run added (a volume a module announced) join at once.
      Done.resize(Files.size(), false);
      LastVerdict.resize(Files.size());
      if (Done[I]) continue;
      if (!Files[I].Problem.empty() || (Reachable && !Reachable(I))) {
        continue;
      }
      std::string Verdict = "no dependency expression";
      if (Files[I].Depex) {
        DepexVerdict V = EvaluateDepex(*Files[I].Depex, Installed);
        Verdict = DescribeVerdict(V);
        if (!V.Satisfied()) {
          LastVerdict[I] = Verdict;
          continue;
        }
      }
      Done[I] = true;
      Progress = true;
      DispatchStep Step{I, R.Passes, Verdict, Run(Files[I])};
      R.Stopped = Step.Run.How != EntryRun::End::Returned;
      R.Steps.push_back(std::move(Step));
    }
  }
  Done.resize(Files.size(), false);
  LastVerdict.resize(Files.size());
  for (size_t I = 0; I < Files.size(); ++I) {
    if (Done[I]) continue;
    std::string Why;
    if (!Files[I].Problem.empty()) {
      Why = "malformed, not run: " + Files[I].Problem;
    } else if (Reachable && !Reachable(I)) {
      Why = "its volume was never announced";
    } else if (LastVerdict[I].empty()) {
      Why = "the phase stopped before it was reached";
    } else {
      Why =
          (R.Stopped ? "the phase stopped; its dependency at the last look: " : "its dependency ") +
          LastVerdict[I];
    }
    R.NotDispatched.push_back({I, Why});
  }
  return R;
}

}  // namespace pulsetrail::emu
