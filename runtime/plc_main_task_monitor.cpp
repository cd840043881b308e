// plc_main_task_monitor.cpp - the task monitor: cycles, overruns, wake-up
// latency and execution time of the PLC thread, readable from any thread.
//
// Program time and hand-off
//   A cycle's execution time (wake-up to end) holds the program's own steps
//   and the wakes of host threads waiting for the cycle (the debug sample's
//   hand-off, a Python thread's wake-up). A wake of a sleeping thread is a
//   system call whose cost is the host's waiting, not the program's, so the
//   cycle brackets each one (hand_off_begin/end) and the figures show both:
//   program time = execution time - hand-off time, and the hand-off's own
//   figures over the cycles that made one. Both come from the same two
//   stamps per wake, taken only when a wake is given.
//
// Who writes what
//   The PLC thread alone writes the figures (record_cycle, at the end of each
//   cycle). Any thread reads them (GetCycleStatistics) and any thread resets
//   them (ResetCycleStatistics). Nobody takes a lock and nothing allocates.
//
// The latch (two copies and a sequence counter)
//   The published figures exist twice, slot[0] and slot[1]; each publication
//   writes the whole tally into one of them and then advances `sequence`:
//     L1. With sequence at s, readers use slot[s & 1], the latest complete
//         copy; the writer rewrites the other one, slot[(s + 1) & 1].
//     L2. Then sequence becomes s + 1 (release): readers move to the copy
//         just written; the next publication rewrites the one they left.
//   A reader loads sequence, copies slot[sequence & 1] and loads sequence
//   again; when it changed, the writer may have started on the slot being
//   copied, and the reader copies again. A reader therefore never waits for
//   a write in progress (the slot it reads is not being written), and it only
//   retries when a publication overlapped its copy, at most once per cycle.
//   Every field is an atomic, stored with release and loaded with acquire (on
//   x86 plain moves): a reader that copies any value of a publication is
//   ordered after the sequence step before it (L3), so it sees that step when
//   it checks again. A torn copy is thereby detected and discarded, and it is
//   never a data race. One copy written per cycle, not both: the cycle moves
//   half as many cache lines away from the readers that polled them.
//
// Reset
//   A second writer would break the latch, so a reset does not touch the
//   figures. R1: it advances `reset_generation`. R2: the PLC thread compares
//   it with the generation it counts under at each cycle and starts from zero
//   when it moved; each published copy carries the generation it was counted
//   under. R3: a reader that finds a copy older than reset_generation reports
//   zeros, since no cycle has been counted since the reset.
#include <atomic>

#include "runtime.h"
#include "task_monitor.h"

namespace {

namespace platform = plc::platform;

// One figure as the PLC thread counts it (only the PLC thread touches it),
// and as it is published (every field an atomic, see the latch above).
struct running_figure {
    int64_t last = 0, min = 0, max = 0, sum = 0;

    void count_in(int64_t value, uint64_t count_before) {
        last = value;
        sum += value;
        if (count_before == 0 || value < min) min = value;
        if (count_before == 0 || value > max) max = value;
    }
};

struct published_figure {
    std::atomic<int64_t> last{0}, min{0}, max{0}, mean{0};
};

// The PLC thread's running figures.
struct tally {
    uint64_t generation = 0;
    uint64_t cycles = 0;
    uint64_t overruns = 0;
    uint64_t latency_samples = 0;  // cycles woken by an expiry
    uint64_t hand_offs = 0;        // cycles that woke a waiting host thread
    running_figure latency, execution, program, hand_off;
};

// One published copy.
struct published {
    std::atomic<uint64_t> generation{0};
    std::atomic<uint64_t> cycles{0};
    std::atomic<uint64_t> overruns{0};
    std::atomic<uint64_t> hand_offs{0};
    published_figure latency, execution, program, hand_off;
};

// The hand-off time of the cycle in progress; the PLC thread alone.
int64_t cycle_hand_off_ns = 0;
bool cycle_handed_off = false;

tally running;
alignas(64) std::atomic<uint64_t> sequence{0};
published slot[2];
alignas(64) std::atomic<uint64_t> reset_generation{0};

constexpr auto relaxed = std::memory_order_relaxed;
constexpr auto store_order = std::memory_order_release;  // L3
constexpr auto load_order = std::memory_order_acquire;   // L3

int64_t mean(int64_t sum, uint64_t count) { return count == 0 ? 0 : sum / static_cast<int64_t>(count); }

void store(published_figure &p, const running_figure &f, uint64_t count) {
    p.last.store(f.last, store_order);
    p.min.store(f.min, store_order);
    p.max.store(f.max, store_order);
    p.mean.store(mean(f.sum, count), store_order);
}

void load(const published_figure &p, int64_t &last, int64_t &min, int64_t &max, int64_t &mean_value) {
    last = p.last.load(load_order);
    min = p.min.load(load_order);
    max = p.max.load(load_order);
    mean_value = p.mean.load(load_order);
}

void write_slot(published &p, const tally &t) {
    p.generation.store(t.generation, store_order);
    p.cycles.store(t.cycles, store_order);
    p.overruns.store(t.overruns, store_order);
    p.hand_offs.store(t.hand_offs, store_order);
    store(p.latency, t.latency, t.latency_samples);
    store(p.execution, t.execution, t.cycles);
    store(p.program, t.program, t.cycles);
    store(p.hand_off, t.hand_off, t.hand_offs);
}

// Both exported views come from one copy, so they always agree.
struct snapshot {
    plc_cycle_statistics cycles;
    plc_cycle_cost cost;
};

void read_slot(const published &p, uint64_t &generation, snapshot &s) {
    plc_cycle_statistics &out = s.cycles;
    plc_cycle_cost &c = s.cost;
    generation = p.generation.load(load_order);
    out.cycles = c.cycles = p.cycles.load(load_order);
    out.overruns = p.overruns.load(load_order);
    c.hand_offs = p.hand_offs.load(load_order);
    load(p.latency, out.latency_last_ns, out.latency_min_ns, out.latency_max_ns, out.latency_mean_ns);
    load(p.execution, out.execution_last_ns, out.execution_min_ns, out.execution_max_ns, out.execution_mean_ns);
    load(p.program, c.program_last_ns, c.program_min_ns, c.program_max_ns, c.program_mean_ns);
    load(p.hand_off, c.hand_off_last_ns, c.hand_off_min_ns, c.hand_off_max_ns, c.hand_off_mean_ns);
}

void publish(const tally &t) {
    uint64_t s = sequence.load(relaxed);  // the PLC thread is the only writer
    // L1: the copy readers do not use now (L3).
    write_slot(slot[(s + 1) & 1], t);
    // L2: readers move to it (release: its contents are visible to whoever
    // sees the new value).
    sequence.store(s + 1, std::memory_order_release);
}

}  // namespace

namespace plc {

void record_cycle(const platform::timer_wake &wake, bool timer_expiry) {
    int64_t end_ns = platform::monotonic_ns();
    // R2: a reset since the last cycle restarts the count with this cycle.
    uint64_t generation = reset_generation.load(std::memory_order_acquire);
    if (generation != running.generation) {
        running = tally{};
        running.generation = generation;
    }
    tally &t = running;
    if (timer_expiry) {
        t.latency.count_in(wake.woke_ns - wake.due_ns, t.latency_samples);
        ++t.latency_samples;
        t.overruns += wake.collapsed;
    }
    const int64_t execution = end_ns - wake.woke_ns;
    t.execution.count_in(execution, t.cycles);
    t.program.count_in(execution - cycle_hand_off_ns, t.cycles);
    if (cycle_handed_off) {
        t.hand_off.count_in(cycle_hand_off_ns, t.hand_offs);
        ++t.hand_offs;
    }
    cycle_hand_off_ns = 0;
    cycle_handed_off = false;
    ++t.cycles;
    publish(t);
}

int64_t hand_off_begin() { return platform::monotonic_ns(); }

void hand_off_end(int64_t begun_ns) {
    cycle_hand_off_ns += platform::monotonic_ns() - begun_ns;
    cycle_handed_off = true;
}

}  // namespace plc

namespace {

snapshot take_snapshot() {
    snapshot copy;
    uint64_t generation;
    for (;;) {
        // Pairs with the release store of L2: the chosen slot is complete.
        uint64_t before = sequence.load(std::memory_order_acquire);
        read_slot(slot[before & 1], generation, copy);
        // L3: a value of a later publication in the copy makes its sequence
        // step visible here, and the copy is taken again.
        if (sequence.load(relaxed) == before) break;
    }
    // R3: figures counted before the latest reset are not shown.
    if (generation != reset_generation.load(std::memory_order_acquire)) copy = snapshot{};
    return copy;
}

}  // namespace

extern "C" {

void GetCycleStatistics(plc_cycle_statistics *out) {
    if (out) *out = take_snapshot().cycles;
}

void GetCycleCost(plc_cycle_cost *out) {
    if (out) *out = take_snapshot().cost;
}

void ResetCycleStatistics(void) {
    // R1: the PLC thread starts from zero at its next cycle (R2).
    reset_generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // extern "C"
