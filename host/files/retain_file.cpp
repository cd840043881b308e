// retain_file.cpp - reading a retain file back by variable name.
#include "retain_file.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "iec_values.h"
#include "variable_names.h"

namespace host {

namespace {

// Built at compile time. Entry i is byte i after eight shift steps, moving right because the CRC
// is bit-reflected. For i = 128, seven plain shifts give 1 and the eighth yields 0xEDB88320.
constexpr auto crc_table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
        t[i] = r;
    }
    return t;
}();

// Reads byte by byte, so neither host byte order nor alignment matters; p must have four readable
// bytes. The casts come before the shifts so that a high top byte does not land in the sign bit of
// an int. Bytes 04 01 00 00 give 260.
uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

uint32_t crc32(const uint8_t *data, std::size_t size, uint32_t crc) {
    // Inverting `crc` undoes the final inversion of an earlier call, so a buffer may be summed in
    // pieces with the same result as in one go. With size 0, `crc` comes back unchanged.
    uint32_t r = ~crc;
    for (std::size_t i = 0; i < size; ++i) r = (r >> 8) ^ crc_table[(r ^ data[i]) & 0xFF];
    return ~r;
}

// Damage past the minimum length does not stop the report: whatever can still be located is
// printed first, and the verdict follows at the end.
int describe_retain_file(const std::string &path, FILE *out, FILE *err) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(err, "plc-host: cannot read retain file %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(out, "file:           %s (%zu bytes)\n", path.c_str(), bytes.size());
    // Two 4-byte sizes and the checksum are the least a file can hold; from here on size() - 4
    // cannot wrap.
    if (bytes.size() < 12) {
        std::fprintf(err, "plc-host: retain file %s is too short (%zu bytes, at least 12 expected)\n", path.c_str(),
                     bytes.size());
        return 1;
    }
    uint32_t retain_size = le32(bytes.data());
    uint32_t hash_size = le32(bytes.data() + 4);
    std::fprintf(out, "retain size:    %u\n", retain_size);
    std::fprintf(out, "hash size:      %u\n", hash_size);

    uint32_t stored = le32(bytes.data() + bytes.size() - 4);
    uint32_t computed = crc32(bytes.data(), bytes.size() - 4);
    bool crc_ok = stored == computed;
    std::fprintf(out, "checksum:       %s (computed 0x%08X, stored 0x%08X)\n", crc_ok ? "valid" : "BAD", computed,
                 stored);

    // Summed in 64 bits, so huge sizes in a damaged header cannot wrap round to a matching length.
    // Sizes 16 and 20 call for 48 bytes.
    uint64_t expected = 12ull + hash_size + retain_size;
    bool fits = expected == bytes.size();
    if (!fits)
        std::fprintf(out, "length:         %zu bytes, the sizes call for %llu\n", bytes.size(),
                     static_cast<unsigned long long>(expected));
    // Needs only the identifier to end before the checksum, so it is shown even when the total
    // length is wrong.
    if (8ull + hash_size <= bytes.size() - 4) {
        std::string id;
        static const char hex[] = "0123456789ABCDEF";
        for (uint32_t i = 0; i < hash_size; ++i) {
            id += hex[bytes[8 + i] >> 4];
            id += hex[bytes[8 + i] & 15];
        }
        std::fprintf(out, "identifier:     %s\n", id.empty() ? "(none)" : id.c_str());
    }
    if (fits) {
        // Retained rows in table order, each at the previous one's end.
        std::fprintf(out, "values:\n");
        const uint8_t *values = bytes.data() + 8 + hash_size;
        // Rows carry no offsets of their own: each start is the sum of the retained sizes before
        // it. With 10 bytes for rows of 1, 8 and 8, the third would end at 17, so the loop stops
        // at 9 and one byte is reported as left over.
        uint32_t offset = 0;
        for (uint32_t row = 0; row < variables.size(); ++row) {
            if (!variables[row].retained) continue;
            uint32_t n = value_size(variables[row].type_code);
            if (offset + n > retain_size) break;
            std::fprintf(out, "  %-3u %-18s %s\n", row, std::string(variables[row].name).c_str(),
                         format_value(variables[row].type_code, values + offset).c_str());
            offset += n;
        }
        if (offset != retain_size)
            std::fprintf(out, "  (%u bytes of values do not match this program's retained rows)\n",
                         retain_size - offset);
    }
    if (!crc_ok) {
        std::fprintf(err, "plc-host: retain file %s has a bad checksum\n", path.c_str());
        return 1;
    }
    if (!fits) {
        std::fprintf(err, "plc-host: retain file %s is not as long as its sizes say\n", path.c_str());
        return 1;
    }
    return 0;
}

RetainVerdict judge_retain_file(const std::string &path, const std::string &plc_id) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {false, "missing"};
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file followed by its own CRC-32 gives the constant residue.
    if (bytes.size() < 12 || crc32(bytes.data(), bytes.size()) != 0x2144DF1Cu) return {false, "bad checksum"};
    std::vector<uint8_t> id;
    // Two hex digits per byte, as the library reads them; a pair that is no
    // number gives 0.
    for (std::size_t i = 0; i + 1 < plc_id.size(); i += 2) {
        // Reset for each pair, since from_chars leaves it untouched on failure: "G1" gives 0,
        // while "1G" gives 1.
        unsigned byte = 0;
        std::from_chars(plc_id.data() + i, plc_id.data() + i + 2, byte, 16);
        id.push_back(static_cast<uint8_t>(byte));
    }
    const uint32_t hash_size = le32(bytes.data() + 4);
    // The length test must precede std::equal, which would otherwise read past the buffer.
    if (hash_size != id.size() || bytes.size() < 8 + id.size() ||
        !std::equal(id.begin(), id.end(), bytes.begin() + 8))
        return {false, "another PLC identifier"};
    return {true, {}};
}

std::optional<int64_t> retain_file_mtime_ms(const std::string &path) {
    std::error_code ec;
    auto t = std::filesystem::last_write_time(path, ec);
    if (ec) return std::nullopt;
    // file_clock may count from another epoch, hence the conversion to system time before taking
    // milliseconds.
    auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

}  // namespace host
