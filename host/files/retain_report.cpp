// retain_report.cpp - judging the retain files as the library will.
#include "retain_report.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "retain_file.h"
#include "variable_names.h"

namespace host {

namespace {

namespace fs = std::filesystem;

uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The identifier bytes the library derives from the text: one byte per pair
// of characters (an odd last one is ignored), each read with "%02X" from the
// text at its pair on, 0 where that reads no number.
std::vector<uint8_t> identifier_bytes(const std::string &plc_id) {
    std::vector<uint8_t> bytes(plc_id.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        unsigned int byte = 0;
        std::sscanf(plc_id.c_str() + 2 * i, "%02X", &byte);
        bytes[i] = static_cast<uint8_t>(byte);
    }
    return bytes;
}

// Bytes of the retained values: every retained row at its type's full size.
uint32_t retained_bytes() {
    uint32_t total = 0;
    for (const VariableInfo &v : variables)
        if (v.retained) total += value_size(v.type_code);
    return total;
}

RetainFileVerdict refused(std::string reason) { return {false, std::move(reason)}; }

}  // namespace

RetainFileVerdict judge_retain_file(const std::string &path, const std::string &plc_id) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);  // follows a link, as opening the file would
    if (ec || st.type() == fs::file_type::not_found) return refused("missing");
    if (st.type() != fs::file_type::regular) return refused("not a regular file");
    const std::vector<uint8_t> id = identifier_bytes(plc_id);
    const uintmax_t size = fs::file_size(path, ec);
    if (ec) return refused("unreadable: " + ec.message());
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> header(8);
    const uintmax_t expected = 8 + id.size() + retained_bytes() + 4;
    auto wrong_length = [&] {
        const std::string sizes = std::to_string(size) + " bytes, " + std::to_string(expected) + " expected";
        return refused(size < expected ? "truncated (" + sizes + ")" : "wrong size (" + sizes + ")");
    };
    if (size < 12 || !in.read(reinterpret_cast<char *>(header.data()), 8)) return wrong_length();
    // The length must fit the file's own header: its identifier and either
    // the values it records or the values retained now.
    const uintmax_t header_and_checksum = 12 + uintmax_t{le32(header.data() + 4)};
    if (size < header_and_checksum) return wrong_length();
    const uintmax_t values = size - header_and_checksum;
    if (values != le32(header.data()) && values != retained_bytes()) return wrong_length();
    in.seekg(0);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() != size) return refused("changed while read");
    if (crc32(bytes.data(), bytes.size() - 4) != le32(bytes.data() + bytes.size() - 4)) return refused("bad checksum");
    if (le32(bytes.data() + 4) != id.size() || !std::equal(id.begin(), id.end(), bytes.begin() + 8))
        return refused("other identifier");
    return {true, {}};
}

RetainStartReport judge_retain_files(const std::string &dir, const std::string &plc_id) {
    const fs::path base = dir.empty() ? fs::path(".") : fs::path(dir);
    RetainStartReport r;
    r.main = judge_retain_file((base / retain_main_file).string(), plc_id);
    r.backup = judge_retain_file((base / retain_backup_file).string(), plc_id);
    r.source = r.main.usable ? "main" : r.backup.usable ? "backup" : "none";
    return r;
}

std::string RetainStartReport::why_not_main() const {
    if (source == "main") return {};
    const std::string main_reason = std::string(retain_main_file) + ": " + main.reason;
    if (source == "backup") return main_reason;
    return main_reason + "; " + retain_backup_file + ": " + backup.reason;
}

std::string RetainStartReport::line() const {
    if (source == "main") return std::string("retain: values from ") + retain_main_file;
    if (source == "backup") return std::string("retain: values from ") + retain_backup_file + " (" + why_not_main() + ")";
    return "retain: no usable retain file, defaults used (" + why_not_main() + ")";
}

}  // namespace host
