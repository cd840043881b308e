// audit_command.h - `plc-host audit [verify] [--since T] [--user U] [--name VAR] [--json]`.
#pragma once

namespace host::records {

// argv after "audit"; the exit status (verify: 1 when the chain breaks).
int run_audit_command(int argc, char **argv);

}  // namespace host::records
