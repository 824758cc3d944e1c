// `pulsetrail inspect FILE`: headers, sections and checks of a PE32, TE or
// FFS file; a volume or whole flash image as its regions, volumes, files
// and nested content, damage shown in place (the exit status says whether
// there was any).
#include <cstdio>
#include <memory>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/common/file_io.h"
#include "tools/common/json_document.h"
#include "tools/common/path_text.h"
#include "tools/image/ffs.h"
#include "tools/image/flash_describe.h"
#include "tools/image/fv.h"
#include "tools/image/inspect.h"
#include "tools/image/inspect_text.h"
#include "tools/image/pe.h"
#include "tools/image/te.h"
#include "tools/pulsetrail/commands.h"
#include "tools/pulsetrail/flash_options.h"
#include "tools/pulsetrail/terminal.h"

namespace pulsetrail {

namespace {
// A PE32, a TE image or a lone FFS file: read strictly, a fault refused.
bool IsSingleImage(const std::vector<uint8_t> &Bytes, const std::string &Path) {
  if (LooksLikePe(Bytes) || LooksLikeTe(Bytes)) return true;
  if (LooksLikeFv(Bytes) || !LooksLikeFfs(Bytes)) return false;
  // Bytes that pass for a file header may start a flash image: a file that
  // does not read is taken as an image when volumes are found in it.
  try {
    ReadLoneFile(Bytes, Path, true);
    return true;
  } catch (const Error &) {
    return ReadFlashImage(Bytes, Path).Volumes.empty();
  }
}
}  // namespace

void RegisterInspectCommand(CLI::App &App) {
  struct Args {
    std::string Path;
    bool Json = false, Verbose = false;
    FlashOptions Flash;
  };
  auto A = std::make_shared<Args>();
  CLI::App *C =
      App.add_subcommand("inspect",
                         "Show the headers, sections and checks of a PE32, TE, FFS or FV file, "
                         "or of a whole flash image");
  C->add_option("FILE", A->Path,
                "The file to show: a PE32 or TE image, an FFS file, a firmware volume or a flash "
                "image")
      ->required();
  C->add_flag("--json", A->Json, "Print the description as JSON");
  C->add_flag("-v,--verbose", A->Verbose,
              "Show every header field, where the default is one line per volume, file and "
              "section");
  A->Flash.AddFlashBase(C);
  C->callback([A] {
    std::optional<uint64_t> Base = A->Flash.Base();
    std::vector<uint8_t> Bytes = ReadFile(A->Path, IMAGE_INPUT);
    Json D{{"path", A->Path}};
    size_t Errors = 0;
    if (IsSingleImage(Bytes, A->Path)) {
      D.update(DescribeImageFile(Bytes, A->Path));
    } else {
      FlashImage I = ReadFlashImage(std::move(Bytes), A->Path, Base);
      if (I.Volumes.empty() && I.AllProblems().empty()) {
        throw FileError(
            A->Path, 0,
            "no firmware volume found (a \"_FVH\" header on an 8-byte step), and not a PE32, "
            "TE or FFS file");
      }
      D.update(DescribeFlashImage(I));
      Errors = D["errors"].get<size_t>();
    }
    if (A->Json) {
      fmt::print("{}", JsonDocument(D));
    } else if (A->Verbose) {
      fmt::print("{}", DescriptionText(D));
    } else {
      fmt::print("{}", CompactDescriptionText(D, {TerminalWidth(), LocaleIsUtf8()}));
    }
    if (Errors != 0) {
      std::fflush(stdout);
      fmt::print(stderr, "pulsetrail inspect: {}: {} error{} (listed under damage)\n",
                 PathText(A->Path), Errors, Errors == 1 ? "" : "s");
      throw ExitStatus{1};
    }
  });
}

}  // namespace pulsetrail
