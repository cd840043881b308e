// live_view.cpp - drawing the view with plain ANSI sequences.
#include "live_view.h"

#include <algorithm>
#include <cstdio>

#include "host_platform.h"
#include "iec_values.h"
#include "variable_names.h"

namespace host {

namespace {
constexpr int wave_columns = 50;        // 50 columns of 100 ms: five seconds
constexpr uint64_t column_ns = 100'000'000;
constexpr int log_lines = 6;
constexpr int max_variable_lines = 16;
}  // namespace

std::string render_waveform(const BoolChanges &changes, uint32_t tick, uint32_t ticks_per_column, int columns) {
    // Tick arithmetic wraps: "a at or before b" is a signed difference.
    auto not_after = [](uint32_t a, uint32_t b) { return static_cast<int32_t>(b - a) >= 0; };
    std::string s;
    std::size_t next = 0;       // the first change after the current column's first tick
    int known = -1;             // the value at the column's first tick: -1 unknown, 0, 1
    for (int col = 0; col < columns; ++col) {
        uint32_t last = tick - static_cast<uint32_t>(columns - 1 - col) * ticks_per_column;
        uint32_t first = last - ticks_per_column + 1;
        while (next < changes.size() && not_after(changes[next].first, first)) known = changes[next++].second;
        bool high = known == 1, low = known == 0;
        for (std::size_t k = next; k < changes.size() && not_after(changes[k].first, last); ++k)
            (changes[k].second ? high : low) = true;
        s += high && low ? "\u2502" : high ? "\u2594" : low ? "\u2581" : " ";
    }
    return s;
}

LiveView::LiveView(Console &console, const DebugSession &session, const LogReader &logs, uint64_t period_ns)
    : console_(console), session_(session), logs_(logs),
      ticks_per_column_(static_cast<uint32_t>(std::max<uint64_t>(1, column_ns / std::max<uint64_t>(1, period_ns)))) {}

void LiveView::on_sample(const Sample &s) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < s.rows.size(); ++i) {
        if (variables[s.rows[i]].type_code != TYPE_BOOL) continue;
        auto &c = changes_[s.rows[i]];
        bool v = s.values[i][0] != 0;
        if (c.empty() || c.back().second != v) c.emplace_back(s.tick, v);
        // Keep one change older than the window: it gives the window's left edge.
        uint32_t window = ticks_per_column_ * wave_columns;
        while (c.size() > 1 && s.tick - c[1].first > window) c.pop_front();
    }
}

std::string LiveView::waveform(uint32_t row, uint32_t tick) const {
    std::lock_guard lock(mutex_);
    auto it = changes_.find(row);
    if (it == changes_.end() || it->second.empty()) return "";
    return render_waveform(it->second, tick, ticks_per_column_, wave_columns);
}

void LiveView::begin() {
    std::lock_guard lock(console_.lock());
    lay_out();
    // Clear, make the lines below the view the scrolling region, cursor there.
    char setup[64];
    std::snprintf(setup, sizeof setup, "\x1b[2J\x1b[%d;%dr\x1b[%d;1H", view_height_ + 1, rows_, rows_);
    console_.raw(setup);
}

void LiveView::lay_out() {
    int rows, cols;
    if (platform::terminal_size(rows, cols)) {
        rows_ = rows;
        cols_ = cols;
    }
    console_.copy_terminal_size();
    view_height_ = std::min(rows_ - 4, 4 + max_variable_lines + 1 + log_lines);
    if (view_height_ < 4) view_height_ = std::max(1, rows_ / 2);
}

// A terminal that changes its size moves and reflows what it shows, each in
// its own way, and gives up the scrolling region: the screen is built again
// from scratch, the output below the view printed again from the console's
// copy, the prompt drawn again by the line editor.
void LiveView::resized() {
    std::lock_guard lock(console_.lock());
    console_.raw("\x1b[r");  // the whole screen first, whatever the terminal kept
    begin();
    console_.repaint_output();
    console_.redraw_prompt();
}

void LiveView::draw(uint32_t tick, uint64_t cycles) {
    // A terminal that went away has no size: nothing to lay out again.
    int rows, cols;
    // Output dropped while the terminal did not read: once it reads again,
    // the whole screen is painted again, as after a resize.
    const bool resize = platform::terminal_resized() && platform::terminal_size(rows, cols);
    if (resize || console_.output_lost()) resized();
    std::vector<std::string> lines;
    char text[256];
    std::snprintf(text, sizeof text, "\x1b[1mPLC_VELDRA\x1b[0m  cycles %llu  tick %u  samples %llu  missed %llu",
                  static_cast<unsigned long long>(cycles), tick, static_cast<unsigned long long>(session_.samples()),
                  static_cast<unsigned long long>(session_.missed()));
    lines.emplace_back(text);
    if (!addresses_.empty()) lines.push_back(addresses_);
    auto traced = session_.traced();
    const int width = name_column_width(traced);
    std::snprintf(text, sizeof text, "\x1b[2m%-*s %-5s %-14s %s  last 5 s\x1b[0m", width, "variable", "type", "value",
                  "F");
    lines.emplace_back(text);
    auto forced = session_.forced();
    int shown = 0;
    for (uint32_t row : traced) {
        if (shown == max_variable_lines) {
            lines.push_back("  ... " + std::to_string(traced.size() - shown) + " more");
            break;
        }
        ++shown;
        const auto &v = variables[row];
        auto value = session_.last_value(row);
        std::string shown_value = value.empty() ? "-" : format_value(v.type_code, value.data());
        std::snprintf(text, sizeof text, "%-*s %-5s %-14s %s  ", width, std::string(v.name).c_str(),
                      std::string(type_name(v.type_code)).c_str(), shown_value.c_str(),
                      forced.count(row) ? "\x1b[1;33mF\x1b[0m" : " ");
        std::string line = text;
        if (v.type_code == TYPE_BOOL) line += waveform(row, tick);
        lines.push_back(line);
    }
    lines.emplace_back("\x1b[2mlog\x1b[0m");
    auto history = logs_.history();
    std::size_t first = history.size() > log_lines ? history.size() - log_lines : 0;
    for (std::size_t i = first; i < history.size(); ++i) {
        const auto &e = history[i];
        lines.push_back(std::string(level_name(e.level)) + " " + stamp(e) + " " + printable(e.text));
    }
    // Save the cursor (the prompt's place); no wrapping while drawing.
    std::string frame = "\x1b" "7\x1b[?7l";
    for (int i = 0; i < view_height_; ++i) {
        char move[32];
        std::snprintf(move, sizeof move, "\x1b[%d;1H\x1b[2K", i + 1);
        frame += move;
        if (i < static_cast<int>(lines.size())) frame += lines[i];
    }
    frame += "\x1b[?7h\x1b" "8";
    console_.raw(frame);
}

void LiveView::end() {
    char reset[48];
    std::snprintf(reset, sizeof reset, "\x1b[r\x1b[%d;1H\r\n", rows_);
    console_.raw(reset);
}

}  // namespace host
