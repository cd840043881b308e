// alarm_commands.h - the prompt's alarm commands:
//   alarms              the alarms and their states
//   ack NAME|all        acknowledge
//   shelve NAME 1h      shelve for a time (shelve NAME 0: unshelve)
#pragma once

#include <string>
#include <vector>

#include "commands.h"

namespace host {

// False when `words[0]` is none of them.
bool execute_alarm_command(CommandContext &ctx, const std::vector<std::string> &words);

// Lines for `help`.
std::string alarm_command_help();

}  // namespace host
