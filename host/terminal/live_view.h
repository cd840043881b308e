// live_view.h - the terminal view of a running PLC.
//
// One row per traced variable (name, type, value, F when forced, and for
// BOOLs a waveform of the last five seconds), the cycle count and tick, and
// the newest log messages. The debug thread feeds samples (`on_sample`), the
// main thread draws (`draw`, about ten times a second).
//
// A waveform column stands for several ticks: it shows what happened in all
// of them (high, low, or both: an edge mark), so a pulse of one tick is never
// lost between two columns.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "console.h"
#include "debug_session.h"
#include "log_reader.h"

namespace host {

// A BOOL row's changes as the view keeps them: (tick, new value), oldest
// first, each value different from the one before it.
using BoolChanges = std::deque<std::pair<uint32_t, bool>>;

// The waveform of `changes` in `columns` columns of `ticks_per_column` ticks,
// the last column ending at `tick`: "\u2594" high throughout the column,
// "\u2581" low throughout, "\u2502" both (an edge within it), " " before the
// first known value.
std::string render_waveform(const BoolChanges &changes, uint32_t tick, uint32_t ticks_per_column, int columns);

class LiveView {
public:
    LiveView(Console &console, const DebugSession &session, const LogReader &logs, uint64_t period_ns);

    void on_sample(const Sample &s);   // debug thread
    // Main thread, before begin: a line under the header that stays (where
    // the front ends are reached), so it is found after the screen cleared.
    void set_addresses(std::string line) { addresses_ = std::move(line); }
    void begin();                      // main thread: lay out the screen
    void draw(uint32_t tick, uint64_t cycles);  // main thread; lays the screen out again after a resize
    void end();                        // give the whole screen back

private:
    void lay_out();
    void resized();
    std::string waveform(uint32_t row, uint32_t tick) const;

    Console &console_;
    const DebugSession &session_;
    const LogReader &logs_;
    uint32_t ticks_per_column_;
    int rows_ = 24, cols_ = 80, view_height_ = 0;
    std::string addresses_;

    mutable std::mutex mutex_;
    // BOOL rows: the changes seen.
    std::map<uint32_t, BoolChanges> changes_;
};

}  // namespace host
