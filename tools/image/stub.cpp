/*
 * Registers the pack and inspect subcommands with their help texts, without attaching options or
 * callbacks.
 */
#include "pulsetrail/commands.h"
namespace pulsetrail {
void RegisterPackCommand(CLI::App &App) { App.add_subcommand("pack", "Build the TE image and FFS file (not yet built)"); }
void RegisterInspectCommand(CLI::App &App) { App.add_subcommand("inspect", "Show a PE32/TE/FFS/FV file (not yet built)"); }
}
