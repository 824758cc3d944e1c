#include "pulsetrail/commands.h"
namespace pulsetrail {
void RegisterEmulateCommand(CLI::App &App) { App.add_subcommand("emulate", "Run the image on an emulated platform"); }
}
