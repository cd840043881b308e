// debugger_fuzz.cpp - the debugger driven by arbitrary host calls against a
// running PLC on the sim backend: RegisterDebugVariable with any index and
// forced bytes (strings with any length byte), ResetDebugVariables, the
// debugger switched off, cycles, samples collected and released, and cell
// values changed between cycles.
//
// Each input picks a variable table: the application's own 84 rows, or one of
// three fixtures holding a STRING as a value cell, a reference and an output
// reference beside the other value sizes and skipped rows. The harness keeps
// its own model of the trace and force marks and reads the cells through their
// own structures, not through the library's unpacking. Properties:
//   1. A sample is published in a cycle exactly when the debugger is active
//      and the host has released the previous sample.
//   2. Every sample carries the cycle's tick and lies at debug_buffer; its
//      size is the sum of its traced elements (a value's size; a string's
//      length, cut to 126, plus its length byte) and stays within the buffer;
//      its bytes are the traced visible values in table order.
//   3. A forced cell keeps its forced value through every cycle, and a
//      forced output reference's target holds the forced value after each.
//   4. FreeDebugData reports whether a sample was held.
// AddressSanitizer watches every byte written to debug_buffer.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "iec.h"
#include "platform/platform.h"
#include "platform/sim.h"
#include "plc_veldra.h"
#include "runtime.h"

namespace {

enum class shape { value, reference, output_reference, none };

struct row_access {
    shape kind;
    uint32_t size;
    bool string;
    uint8_t *value;   // value cell: the value; reference: the target
    uint8_t *forced;  // reference: the forced field
    uint8_t *flags;
};

// ---- fixture cells -----------------------------------------------------------

struct fixture_cells {
    iec::Cell<iec::STRING> str;
    iec::STRING str_target;
    iec::RefCell<iec::STRING> str_ref{&str_target, 0, {}};
    iec::STRING str_out_target;
    iec::RefCell<iec::STRING> str_out{&str_out_target, 0, {}};
    iec::Cell<iec::BOOL> b;
    iec::Cell<iec::TIME> t;
    iec::Cell<iec::SINT> s;
    iec::Cell<uint16_t> u;
    iec::Cell<uint32_t> d;
    iec::Cell<uint64_t> l;
    // Every reference has a target of its own: a pass samples rows in table
    // order, so a shared target would make a sample depend on that order.
    uint8_t b_target;
    iec::RefCell<uint8_t> b_ref{&b_target, 0, 0};
    uint8_t b_out_target;
    iec::RefCell<uint8_t> b_out{&b_out_target, 0, 0};
    plc_timespec t_target;
    iec::RefCell<plc_timespec> t_ref{&t_target, 0, {}};
    plc_timespec t_out_target;
    iec::RefCell<plc_timespec> t_out{&t_out_target, 0, {}};
    uint16_t u_target;
    iec::RefCell<uint16_t> u_out{&u_target, 0, 0};
    uint32_t d_target;
    iec::RefCell<uint32_t> d_out{&d_target, 0, 0};
    iec::Cell<uint32_t> skipped;
};
fixture_cells cells;

template <class T>
row_access value_row(iec::Cell<T> &c) {
    return {shape::value, sizeof(T), std::is_same_v<T, iec::STRING>, reinterpret_cast<uint8_t *>(&c.value),
            nullptr, &c.flags};
}
template <class T>
row_access ref_row(iec::RefCell<T> &c, bool output) {
    return {output ? shape::output_reference : shape::reference, sizeof(T), std::is_same_v<T, iec::STRING>,
            reinterpret_cast<uint8_t *>(c.value), reinterpret_cast<uint8_t *>(&c.forced), &c.flags};
}
row_access none_row() { return {shape::none, 0, false, nullptr, nullptr, nullptr}; }

struct fixture {
    std::vector<variable_descriptor> rows;
    std::vector<row_access> access;
};

fixture make_fixture(int which) {
    fixture f;
    auto add = [&](void *cell, uint32_t code, row_access a) {
        f.rows.push_back({cell, code});
        f.access.push_back(a);
    };
    fixture_cells &c = cells;
    switch (which) {
        case 1:  // a STRING value cell
            add(&c.str, TYPE_STRING, value_row(c.str));
            add(&c.b, TYPE_BOOL, value_row(c.b));
            add(&c.t, TYPE_TIME, value_row(c.t));
            add(&c.s, TYPE_SINT, value_row(c.s));
            add(&c.u, 3, value_row(c.u));
            add(&c.d, 0, value_row(c.d));
            add(&c.b_ref, 35, ref_row(c.b_ref, false));
            add(&c.t_out, 50, ref_row(c.t_out, true));
            add(&c.skipped, TYPE_NONE, none_row());
            add(&c.b_out, 55, ref_row(c.b_out, true));
            break;
        case 2:  // a STRING reference
            add(&c.str_ref, 36, ref_row(c.str_ref, false));
            add(&c.t, TYPE_TIME, value_row(c.t));
            add(&c.b, TYPE_BOOL, value_row(c.b));
            add(&c.u_out, 43, ref_row(c.u_out, true));
            add(&c.l, 1, value_row(c.l));
            add(&c.skipped, TYPE_NONE, none_row());
            add(&c.b_ref, 35, ref_row(c.b_ref, false));
            break;
        default:  // a STRING output reference
            add(&c.skipped, TYPE_NONE, none_row());
            add(&c.str_out, 56, ref_row(c.str_out, true));
            add(&c.b, TYPE_BOOL, value_row(c.b));
            add(&c.t_ref, 30, ref_row(c.t_ref, false));
            add(&c.d_out, 40, ref_row(c.d_out, true));
            add(&c.skipped, TYPE_NONE, none_row());
            add(&c.s, TYPE_SINT, value_row(c.s));
            break;
    }
    return f;
}

// The application's rows: value cells of BOOL, TIME and the 1-byte state.
fixture application_table() {
    fixture f;
    const std::span<const variable_descriptor> rows(plc::dbgvardsc, plc::dbgvardsc_size);
    for (const variable_descriptor &r : rows) {
        const uint32_t size = r.type_code == TYPE_TIME ? 8 : 1;
        auto *bytes = static_cast<uint8_t *>(r.cell);
        f.rows.push_back(r);
        f.access.push_back({shape::value, size, false, bytes, nullptr, bytes + size});
    }
    return f;
}

// ---- the model --------------------------------------------------------------------

struct marks {
    bool traced = false;
    bool forced = false;
    std::vector<uint8_t> forced_value;
};

fixture table;
bool application_rows = false;  // the program itself writes these cells
std::vector<marks> model;
bool debugger_active = false;
bool buffer_busy = false;
bool uncollected = false;  // a publication whose wake-up the host has not taken
std::vector<uint8_t> expected_sample;
uint32_t expected_tick = 0;

const uint8_t *visible(size_t i) {
    const row_access &a = table.access[i];
    if (a.kind == shape::value) return a.value;
    return model[i].forced ? a.forced : a.value;
}

std::vector<uint8_t> sample_now() {
    std::vector<uint8_t> sample;
    for (size_t i = 0; i < table.rows.size(); ++i) {
        if (table.access[i].kind == shape::none || !model[i].traced) continue;
        const uint8_t *v = visible(i);
        if (table.access[i].string) {
            const uint8_t length = v[0] > STR_MAX_LEN ? STR_MAX_LEN : v[0];
            sample.push_back(length);
            sample.insert(sample.end(), v + 1, v + 1 + length);
        } else {
            sample.insert(sample.end(), v, v + table.access[i].size);
        }
    }
    return sample;
}

void check_forced() {
    for (size_t i = 0; i < table.rows.size(); ++i) {
        const row_access &a = table.access[i];
        if (a.kind == shape::none || !model[i].forced) continue;
        const std::vector<uint8_t> &f = model[i].forced_value;
        const uint8_t *held = a.kind == shape::value ? a.value : a.forced;
        FUZZ_CHECK(std::memcmp(held, f.data(), f.size()) == 0, "row %zu lost its forced value", i);
        if (a.kind == shape::output_reference) {
            // A traced string target receives the sample's element, the
            // length byte cut to 126 and that many characters.
            size_t n = f.size();
            if (a.string) n = 1 + (f[0] > STR_MAX_LEN ? STR_MAX_LEN : f[0]);
            FUZZ_CHECK(std::memcmp(a.value + (a.string ? 1 : 0), f.data() + (a.string ? 1 : 0), n - (a.string ? 1 : 0)) == 0,
                       "row %zu: the forced output's target does not hold the forced value", i);
        }
    }
}

// ---- the host's calls -----------------------------------------------------------------

void do_registrations(FuzzedDataProvider &in) {
    suspendDebug(0);
    const int n = in.ConsumeIntegralInRange<int>(1, 6);
    for (int k = 0; k < n; ++k) {
        if (in.ConsumeIntegralInRange<int>(0, 9) == 0) {
            ResetDebugVariables();
            for (size_t i = 0; i < model.size(); ++i) model[i].traced = model[i].forced = false;
            continue;
        }
        uint32_t index = in.ConsumeBool() ? in.ConsumeIntegral<uint32_t>()
                                          : in.ConsumeIntegralInRange<uint32_t>(0, static_cast<uint32_t>(table.rows.size()));
        const bool force = in.ConsumeBool();
        const uint32_t size = index < table.rows.size() ? table.access[index].size : 0;
        std::vector<uint8_t> value = in.ConsumeBytes<uint8_t>(size);
        value.resize(size, static_cast<uint8_t>(index));
        // BOOLs are forced with 0 or 1 mostly; any byte now and then.
        if (size == 1 && table.rows[index].type_code % 20 == TYPE_BOOL && (value[0] & 0x80) == 0) value[0] &= 1;
        std::vector<uint8_t> block(value.begin(), value.end());
        if (block.empty()) block.push_back(0);
        RegisterDebugVariable(index, force ? block.data() : nullptr);
        if (index >= table.rows.size() || table.access[index].kind == shape::none) continue;
        model[index].traced = true;
        if (force) {
            model[index].forced = true;
            model[index].forced_value = value;
        }
    }
    resumeDebug();
    debugger_active = true;
}

void do_cycle() {
    plc::sim::cycle(20);
    const bool publish = debugger_active && !buffer_busy;
    if (publish) {
        buffer_busy = true;
        uncollected = true;
        expected_sample = sample_now();
        expected_tick = __tick;
    } else if (!uncollected) {
        FUZZ_CHECK(!plc::platform::gate_try_take(plc::gate_of(debug_wait_sem)),
                   "a sample was published while the debugger was %s", debugger_active ? "waiting for the host" : "off");
    }
    check_forced();
}

void do_collect() {
    if (!uncollected) return;  // GetDebugData would wait for ever
    uint32_t tick = 0, size = 0xFFFFFFFF;
    void *buffer = nullptr;
    FUZZ_CHECK(GetDebugData(&tick, &size, &buffer) == 0, "GetDebugData failed with a sample published");
    uncollected = false;
    FUZZ_CHECK(buffer == debug_buffer, "the sample does not lie at debug_buffer");
    FUZZ_CHECK(size <= 168, "sample of %u bytes overruns the buffer", size);
    FUZZ_CHECK(size == expected_sample.size(), "sample of %u bytes, the traced elements make %zu", size,
               expected_sample.size());
    FUZZ_CHECK(tick == expected_tick, "sample tick %u, published in cycle %u", tick, expected_tick);
    FUZZ_CHECK(size == 0 || std::memcmp(buffer, expected_sample.data(), size) == 0,
               "sample bytes differ from the traced values");
}

void do_free() {
    const int32_t found = FreeDebugData();
    FUZZ_CHECK(found == (buffer_busy ? 1 : 0), "FreeDebugData found %d, a sample was %sheld", found,
               buffer_busy ? "" : "not ");
    buffer_busy = false;
}

void do_switch_off() {
    suspendDebug(1);
    debugger_active = false;
}

// A value changed between cycles, as the program or the target's owner would.
void do_host_write(FuzzedDataProvider &in) {
    if (table.rows.empty()) return;
    const size_t i = in.ConsumeIntegralInRange<size_t>(0, table.rows.size() - 1);
    const row_access &a = table.access[i];
    if (application_rows || a.kind == shape::none || (a.kind == shape::value && model[i].forced)) return;
    std::vector<uint8_t> value = in.ConsumeBytes<uint8_t>(a.size);
    value.resize(a.size, 0);
    std::memcpy(a.value, value.data(), a.size);
}

void prepare_fixture_cells() {
    cells = fixture_cells{};
    // The copy's references still point into the temporary: point them home.
    cells.str_ref.value = &cells.str_target;
    cells.str_out.value = &cells.str_out_target;
    cells.b_ref.value = &cells.b_target;
    cells.b_out.value = &cells.b_out_target;
    cells.t_ref.value = &cells.t_target;
    cells.t_out.value = &cells.t_out_target;
    cells.u_out.value = &cells.u_target;
    cells.d_out.value = &cells.d_target;
    cells.str.value.len = 5;
    std::memcpy(cells.str.value.body, "hello", 5);
    cells.str_target.len = 3;
    std::memcpy(cells.str_target.body, "abc", 3);
    cells.t.flags = VAR_FLAG_RETAIN;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz::enter_private_workdir(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int which = in.ConsumeIntegralInRange<int>(0, 3);
    prepare_fixture_cells();
    application_rows = which == 0;
    if (which == 0) {
        table = application_table();
        plc::use_variable_table({});
    } else {
        table = make_fixture(which);
        plc::use_variable_table(table.rows);
    }
    model.assign(table.rows.size(), marks{});
    debugger_active = buffer_busy = uncollected = false;

    plc::sim::reset();
    plc::sim::set_wall_clock(1'700'000'000, 0);
    FUZZ_CHECK(startPLC(0, nullptr) == 0, "startPLC failed");
    // Marks live in the cells and survive a restart: start from none.
    suspendDebug(0);
    ResetDebugVariables();
    resumeDebug();
    suspendDebug(1);  // debugger off

    int ops = 0;
    while (in.remaining_bytes() > 0 && ops++ < 300) {
        switch (in.ConsumeIntegralInRange<int>(0, 7)) {
            case 0: case 1: do_registrations(in); break;
            case 2: case 3: do_cycle(); break;
            case 4: do_collect(); break;
            case 5: do_free(); break;
            case 6: do_switch_off(); break;
            case 7: do_host_write(in); break;
        }
    }
    stopPLC();
    plc::use_variable_table({});
    return 0;
}
