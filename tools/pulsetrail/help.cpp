#include "tools/pulsetrail/help.h"

#include <algorithm>
#include <memory>
#include <sstream>

#include <fmt/core.h>

#include "tools/common/build_info.h"
#include "tools/common/error.h"
#include "tools/pulsetrail/terminal.h"

namespace pulsetrail {

namespace {

// The column descriptions start at: 30, or a third of a narrow terminal.
size_t LeftColumn(size_t Width) { return std::min<size_t>(30, Width / 3); }

// Words of Text in lines of at most Width characters.
std::vector<std::string> Wrap(const std::string &Text, size_t Width) {
  std::vector<std::string> Lines;
  std::istringstream Words(Text);
  std::string Word, Line;
  while (Words >> Word) {
    if (!Line.empty() && Line.size() + 1 + Word.size() > Width) {
      Lines.push_back(Line);
      Line.clear();
    }
    Line += (Line.empty() ? "" : " ") + Word;
  }
  if (!Line.empty()) Lines.push_back(Line);
  return Lines;
}

// Left, then Text wrapped in the right-hand column (beginning on a line of
// its own when Left is too wide).
std::string Columns(const std::string &Left, const std::string &Text) {
  const size_t Width = TerminalWidth(), Column = LeftColumn(Width);
  std::vector<std::string> Lines = Wrap(Text, Width - Column);
  std::string Out = Left;
  for (size_t I = 0; I < Lines.size(); ++I) {
    if (I == 0 && Left.size() < Column) {
      Out += std::string(Column - Left.size(), ' ');
    } else {
      Out += "\n" + std::string(Column, ' ');
    }
    Out += Lines[I];
  }
  return Out + "\n";
}

// An option as "  --name TYPE    description", the description wrapped
// beside the names, with none of the parser's notation (defaults, ranges,
// "REQUIRED", "Needs:"): each description says those in words.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option(const CLI::Option *Opt, bool IsPositional) const override {
    return Columns("  " + make_option_name(Opt, IsPositional) + make_option_opts(Opt),
                   make_option_desc(Opt));
  }

  std::string make_option_opts(const CLI::Option *Opt) const override {
    if (Opt->get_positional() || Opt->get_type_size() == 0) return "";
    // The type name alone: each check's description follows it after ':',
    // and a type name may hold ':' itself (BB:DD.F), so the checks'
    // descriptions are taken off its end.
    std::string Type = Opt->get_type_name();
    std::string Checks;
    auto *Checked = const_cast<CLI::Option *>(Opt);
    for (int I = 0;; ++I) {
      try {
        const std::string Description = Checked->get_validator(I)->get_description();
        if (!Description.empty()) Checks += ":" + Description;
      } catch (const CLI::OptionNotFound &) {
        break;
      }
    }
    if (Checks.size() <= Type.size() &&
        Type.compare(Type.size() - Checks.size(), Checks.size(), Checks) == 0)
      Type.resize(Type.size() - Checks.size());
    return Type.empty() ? "" : " " + Type;
  }

  std::string make_option_usage(const CLI::Option *Opt) const override {
    std::string Name = Opt->get_name(true, false);
    if (Opt->get_expected_max() > 1) Name += "...";
    return Opt->get_required() ? Name : "[" + Name + "]";
  }

  std::string make_subcommand(const CLI::App *Sub) const override {
    return Columns("  " + Sub->get_name(), Sub->get_description());
  }

  std::string make_description(const CLI::App *App) const override {
    std::string Out;
    for (const std::string &Line : Wrap(App->get_description(), TerminalWidth()))
      Out += Line + "\n";
    return Out;
  }

  std::string make_footer(const CLI::App *App) const override {
    bool Top = App->get_parent() == nullptr || App->get_name() == "help";
    // A nested command's page is named after its whole path: pulsetrail-volume-create.
    std::string Page = App->get_name();
    for (const CLI::App *P = App->get_parent(); P && P->get_parent(); P = P->get_parent())
      Page = P->get_name() + "-" + Page;
    const size_t Width = TerminalWidth();
    return WrapText("Exit status: 0 done, 1 the work failed or found damage, 2 bad usage.", Width) +
           WrapText(fmt::format("More: man {}",
                                Top ? "pulsetrail, pulsetrail help COMMAND" : "pulsetrail-" + Page),
                    Width);
  }
};

// The edits (insertions, deletions, substitutions, swaps of neighbours)
// that turn A into B.
size_t EditDistance(const std::string &A, const std::string &B) {
  std::vector<std::vector<size_t>> D(A.size() + 1, std::vector<size_t>(B.size() + 1));
  for (size_t I = 0; I <= A.size(); ++I) D[I][0] = I;
  for (size_t J = 0; J <= B.size(); ++J) D[0][J] = J;
  for (size_t I = 1; I <= A.size(); ++I) {
    for (size_t J = 1; J <= B.size(); ++J) {
      D[I][J] = std::min(
          {D[I - 1][J] + 1, D[I][J - 1] + 1, D[I - 1][J - 1] + (A[I - 1] == B[J - 1] ? 0 : 1)});
      if (I > 1 && J > 1 && A[I - 1] == B[J - 2] && A[I - 2] == B[J - 1])
        D[I][J] = std::min(D[I][J], D[I - 2][J - 2] + 1);
    }
  }
  return D[A.size()][B.size()];
}

}  // namespace

std::string Nearest(const std::string &Word, const std::vector<std::string> &Names) {
  if (Word.size() > 64) return "";  // no one mistypes that much
  std::string Best;
  // One edit in a short word, two from eight letters on (dashes not counted).
  const size_t Letters = Word.size() - std::min(Word.find_first_not_of('-'), Word.size());
  size_t BestDistance = (Letters >= 8 ? 2 : 1) + 1;
  for (const std::string &Name : Names) {
    size_t D = EditDistance(Word, Name);
    // A prefix of one name alone is what the user began to type.
    if (Name.size() > Word.size() && Name.compare(0, Word.size(), Word) == 0 && Word.size() >= 3)
      D = std::min<size_t>(D, 1);
    if (D < BestDistance) {
      Best = Name;
      BestDistance = D;
    }
  }
  return Best;
}

std::string VersionText() {
  return fmt::format("pulsetrail {} (commit {})", BuildVersion(), BuildCommit());
}

void ConfigureHelp(CLI::App &App) {
  App.formatter(std::make_shared<HelpFormatter>());
  App.get_formatter()->label("Positionals", "Arguments");
  App.get_formatter()->label("SUBCOMMAND", "COMMAND");
  App.get_formatter()->label("Subcommands", "Commands");
}

void RegisterHelpCommand(CLI::App &App) {
  auto Topic = std::make_shared<std::string>();
  CLI::App *Help = App.add_subcommand("help", "Show the help of the program, or of one command");
  Help->add_option("COMMAND", *Topic, "The command to explain");
  Help->callback([&App, Topic] {
    if (Topic->empty()) {
      // App.help() would show the selected command, which is this one.
      fmt::print("{}",
                 App.get_formatter()->make_help(&App, "pulsetrail", CLI::AppFormatMode::Normal));
      return;
    }
    std::string Commands;
    for (const CLI::App *Sub : App.get_subcommands({})) {
      if (Sub->get_name() == *Topic) {
        fmt::print("{}", Sub->help("pulsetrail"));
        return;
      }
      if (Sub->get_name() != "help") Commands += (Commands.empty() ? "" : ", ") + Sub->get_name();
    }
    throw UsageError(
        fmt::format("help {}: there is no such command; the commands are {}", *Topic, Commands));
  });
}

}  // namespace pulsetrail
