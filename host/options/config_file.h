// config_file.h - plc-host's configuration file (TOML).
//
// The file holds what the flags of `plc-host run` hold; every key stands for
// one flag (the table in config_file.cpp, documented in
// docs/configuration.md). Reading it gives the flags it stands for, each with
// the place of its key, so that the flag parser checks the values exactly as
// it checks typed flags, and an error points at the file's line and column.
// Flags typed on the command line come after the file's and so override them.
//
// Relative paths in the file are taken from the file's own directory.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "records_settings.h"

namespace host {

struct ConfigArgument {
    std::string flag;                  // "--modbus"
    std::optional<std::string> value;  // none for a switch ("--plain")
    std::string where;                 // "plc-host.toml:12:9"
    std::string key;                   // "modbus.listen"
};

// Reads `path`. False with `error` = "FILE:LINE:COLUMN: what was expected"
// on a syntax error, an unknown key, a wrong type or a bad value.
bool read_config_file(const std::string &path, std::vector<ConfigArgument> &out, std::string &error);

// The tables that stand for no flag: the alarms ([[alarm]], an array of
// tables) and the historian ([history]). The same errors as above; `out`
// is left as it was when the file has neither.
bool read_records_settings(const std::string &path, RecordsSettings &out, std::string &error);

}  // namespace host
