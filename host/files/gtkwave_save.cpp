// gtkwave_save.cpp - GTKWave's save file: a few bracketed settings, the
// zoom line, then the traces, each preceded by its display flags.
#include "gtkwave_save.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "trace_files.h"
#include "variable_names.h"

namespace host {

namespace {

// GTKWave's trace flags (its save files write them in hex after '@').
constexpr unsigned flag_hex = 0x2, flag_dec = 0x4, flag_bin = 0x8, flag_rjustify = 0x20, flag_signed = 0x400;
constexpr unsigned flag_blank = 0x200, flag_group_begin = 0x800000, flag_group_end = 0x1000000;
constexpr unsigned flags_bit = flag_bin | flag_rjustify;
constexpr unsigned flags_signed_decimal = flag_dec | flag_signed | flag_rjustify;
static_assert((flags_signed_decimal & flag_hex) == 0);

// The window the save file asks for, and the parts of it that are not the
// wave pane (the hierarchy, the signal names, borders and scroll bar).
constexpr int window_width = 1200, window_height = 700;
constexpr int tree_width = 200, names_width = 240, frame_width = 100;
constexpr int wave_width = window_width - tree_width - names_width - frame_width;

// GTKWave's zoom z shows 2^-z time units in 200 pixels. Zoom to fit: the
// span, with a little room to spare, across the wave pane.
double zoom_to_fit(uint64_t first, uint64_t last) {
    double span = static_cast<double>(std::max<uint64_t>(last - first, 1)) * 1.05;
    return -std::log2(span * 200.0 / wave_width);
}

// A path GTKWave's quoted [dumpfile] line can carry.
bool quotable(std::string_view path) {
    return path.find_first_of("\"\n\r") == std::string_view::npos;
}

}  // namespace

std::string gtkwave_save_path(const std::string &vcd_path) {
    std::filesystem::path p(vcd_path);
    if (p.extension() == ".vcd") return p.replace_extension(".gtkw").string();
    return vcd_path + ".gtkw";
}

std::string gtkwave_save_text(const std::string &vcd_path, const std::vector<uint32_t> &rows, uint64_t first,
                              uint64_t last) {
    std::string s = "[*]\n[*] plc-host: open with  gtkwave " + std::filesystem::path(vcd_path).filename().string() +
                    " " + std::filesystem::path(gtkwave_save_path(vcd_path)).filename().string() + "\n[*]\n";
    // Without a usable path the dump is named on GTKWave's command line.
    if (quotable(vcd_path)) s += "[dumpfile] \"" + vcd_path + "\"\n";
    char line[256];
    std::snprintf(line, sizeof line, "[timestart] %llu\n[size] %d %d\n[pos] -1 -1\n*%.6f -1",
                  static_cast<unsigned long long>(first), window_width, window_height, zoom_to_fit(first, last));
    s += line;
    for (int named = 0; named < 26; ++named) s += " -1";  // no named markers
    s += "\n[treeopen] " + std::string(vcd_root_scope) + ".\n";

    // Program variables, then block instances in the order first traced.
    std::vector<std::string> blocks;
    for (uint32_t row : rows) {
        std::string_view name = variables[row].name;
        if (auto dot = name.find('.'); dot != std::string_view::npos) {
            std::string block(name.substr(0, dot));
            if (std::find(blocks.begin(), blocks.end(), block) == blocks.end()) blocks.push_back(block);
        }
    }
    for (const auto &block : blocks) s += "[treeopen] " + std::string(vcd_root_scope) + "." + block + ".\n";
    std::snprintf(line, sizeof line, "[sst_width] %d\n[signals_width] %d\n[sst_expanded] 1\n", tree_width,
                  names_width);
    s += line;

    auto trace = [&](uint32_t row) {
        int width = vcd_width(variables[row].type_code);
        std::snprintf(line, sizeof line, "@%x\n%s.%s", width == 1 ? flags_bit : flags_signed_decimal,
                      std::string(vcd_root_scope).c_str(), std::string(variables[row].name).c_str());
        s += line;
        if (width > 1) s.append("[").append(std::to_string(width - 1)).append(":0]");
        s += "\n";
    };
    auto marker = [&](unsigned flags, const std::string &block) {
        std::snprintf(line, sizeof line, "@%x\n-", flags | flag_blank);
        s += line + block + "\n";
    };
    for (uint32_t row : rows)
        if (variables[row].name.find('.') == std::string_view::npos) trace(row);
    for (const auto &block : blocks) {
        marker(flag_group_begin, block);
        for (uint32_t row : rows) {
            std::string_view name = variables[row].name;
            if (name.size() > block.size() && name.substr(0, block.size()) == block && name[block.size()] == '.')
                trace(row);
        }
        marker(flag_group_end, block);
    }
    return s;
}

bool write_gtkwave_save(const std::string &path, const std::string &text, std::string &error) {
    const std::string part = path + ".part";
    FILE *f = std::fopen(part.c_str(), "w");
    if (!f) {
        error = "cannot create " + part + ": " + std::strerror(errno);
        return false;
    }
    bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    int why = errno;
    if (std::fclose(f) != 0 && written) {
        written = false;
        why = errno;
    }
    std::error_code ec;
    if (written) std::filesystem::rename(part, path, ec);
    if (!written || ec) {
        error = "cannot write " + path + ": " + (written ? ec.message() : std::string(std::strerror(why)));
        std::filesystem::remove(part, ec);
        return false;
    }
    return true;
}

}  // namespace host
