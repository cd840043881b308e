// retain_file.h - decoding a retain file for `plc-host retain`.
//
// Layout (little-endian): retain size R (4 bytes), hash size N (4), the
// identifier bytes (N), the retained values (R), a CRC-32 over everything
// before it (4). The values are the retained rows in table order, each its
// type's full size.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace host {

// The library's two files, in its working directory.
inline constexpr const char *retain_main_file = "retain_buffer_file";
inline constexpr const char *retain_backup_file = "retain_buffer_file.bak";

// Whether a start would restore from the file at `path`, judged as the
// library judges it: the checksum over the whole file, then the identifier
// (`plc_id`, hex digits) against the file's. `reason` says why not:
// "missing", "bad checksum", "another PLC identifier".
struct RetainVerdict {
    bool usable = false;
    std::string reason;
};
RetainVerdict judge_retain_file(const std::string &path, const std::string &plc_id);

// Modification time of `path` in ms since 1970; nothing when it is missing.
std::optional<int64_t> retain_file_mtime_ms(const std::string &path);

// CRC-32 of IEEE 802.3 (reflected 0xEDB88320, preset and final inversion),
// continued from `crc` (0 to start).
uint32_t crc32(const uint8_t *data, std::size_t size, uint32_t crc = 0);

// Prints the file's sizes, identifier, checksum verdict and values to `out`.
// Returns 0 when the file is sound, 1 when its checksum is bad or it cannot
// be read or is cut short (with one line on `err`).
int describe_retain_file(const std::string &path, FILE *out, FILE *err);

}  // namespace host
