// retain_report.h - which retain file the next start will take its values
// from, judged by plc-host before startPLC, by the library's own rules.
//
// The library tries the main file ("retain_buffer_file"), then the backup
// ("retain_buffer_file.bak"); a file is taken when it is a regular file of
// exactly header + retained values + checksum bytes, its CRC-32 checks out
// and its identifier bytes are those of the PLC identifier. Otherwise the
// defaults are used. This reads the files only; it changes nothing.
#pragma once

#include <string>

namespace host {

struct RetainFileVerdict {
    bool usable = false;
    std::string reason;  // when not usable: "missing", "bad checksum", "other identifier", "truncated ...", ...
};

struct RetainStartReport {
    std::string source;  // "main", "backup" or "none"
    RetainFileVerdict main, backup;
    // One line for the user: "retain: values from retain_buffer_file.bak
    // (retain_buffer_file: bad checksum)".
    std::string line() const;
    // Why not the main file (and, for "none", why not the backup); empty for "main".
    std::string why_not_main() const;
};

// `dir`: the work directory; `plc_id`: the identifier text given to the library.
RetainFileVerdict judge_retain_file(const std::string &path, const std::string &plc_id);
RetainStartReport judge_retain_files(const std::string &dir, const std::string &plc_id);

}  // namespace host
