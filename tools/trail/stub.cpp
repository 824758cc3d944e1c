/*
 * Adds a bare trail subcommand, without options or a callback.
 */
#include "pulsetrail/commands.h"
namespace pulsetrail {
void RegisterTrailCommand(CLI::App &App) { App.add_subcommand("trail", "Read the boot trail from CMOS (not yet built)"); }
}
