// user_command.h - `plc-host user add|del|list|passwd|key`: the users file.
#pragma once

namespace host {

// argv after "user"; the exit status.
int run_user_command(int argc, char **argv);

}  // namespace host
