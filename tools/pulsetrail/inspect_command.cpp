// `pulsetrail inspect FILE`: headers, sections and checks of a PE32, TE, FFS
// file or firmware volume.
#include <memory>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "tools/common/file_io.h"
#include "tools/common/json_text.h"
#include "tools/image/inspect.h"
#include "tools/pulsetrail/commands.h"

namespace pulsetrail {

void RegisterInspectCommand(CLI::App &App) {
  struct Args {
    std::string Path;
    bool Json = false;
  };
  auto A = std::make_shared<Args>();
  CLI::App *C = App.add_subcommand("inspect", "Show the headers, sections and checks of a PE32, TE, FFS or FV file");
  C->add_option("file", A->Path, "The file to show")->required();
  C->add_flag("--json", A->Json, "Print the description as JSON");
  C->callback([A] {
    nlohmann::ordered_json D{{"path", A->Path}};
    D.update(DescribeImageFile(ReadFile(A->Path, IMAGE_INPUT), A->Path));
    if (A->Json) {
      fmt::print("{}\n", JsonText(D));
    } else {
      fmt::print("{}", DescriptionText(D));
    }
  });
}

}  // namespace pulsetrail
