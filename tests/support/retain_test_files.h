// retain_test_files.h - retain files for unit tests: building them with an
// independent CRC-32, reading and writing them, the log texts a run left,
// and what a fresh start would restore from the working directory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "plc_veldra.h"

namespace plc_test {

using bytes = std::vector<uint8_t>;

// Bit-at-a-time CRC-32 (IEEE 802.3), independent of the library's table.
inline uint32_t reference_crc(const bytes &data) {
    uint32_t r = 0xFFFFFFFFu;
    for (uint8_t b : data) {
        r ^= b;
        for (int i = 0; i < 8; ++i) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    }
    return ~r;
}

inline void append_le32(bytes &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A file as a save lays it out, with a correct checksum.
inline bytes retain_file(uint32_t recorded_size, const bytes &hash, const bytes &values) {
    bytes f;
    append_le32(f, recorded_size);
    append_le32(f, static_cast<uint32_t>(hash.size()));
    f.insert(f.end(), hash.begin(), hash.end());
    f.insert(f.end(), values.begin(), values.end());
    append_le32(f, reference_crc(f));
    return f;
}

inline std::optional<bytes> read_file(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path &p, const bytes &content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(content.data()), static_cast<std::streamsize>(content.size()));
}

inline std::vector<std::string> log_messages(uint8_t level) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < GetLogCount(level); ++i) {
        char buf[256] = {};
        uint32_t tick;
        int32_t sec, nsec;
        uint32_t size = GetLogMessage(level, i, buf, sizeof buf, &tick, &sec, &nsec);
        out.emplace_back(buf, size);
    }
    return out;
}

// What a start would restore from the working directory: the first `count`
// retained bytes, or nothing (defaults). Only while no PLC runs.
inline std::optional<bytes> restore_from_workdir(uint32_t count = 3) {
    InitRetain();
    std::optional<bytes> out;
    if (CheckRetainBuffer() && retain_buffer) {
        bytes v(count);
        Remind(0, count, v.data());
        std::fclose(retain_buffer);
        retain_buffer = nullptr;
        out = v;
    }
    CleanupRetain();
    return out;
}

}  // namespace plc_test
