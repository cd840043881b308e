// plc_debugger.cpp - debug publication, forcing and the retain passes.
//
// Once per cycle __publish_debug walks the variable table: the debug pass
// (traced values into debug_buffer, then the host's debug thread is woken)
// when the debugger is active and the buffer is free, otherwise the retain
// pass. Both hand the retained values to the retain store and copy forced
// values of traced output references to their targets. At start the restore
// pass reads the retained values back.
//
// Hand-over of the debug buffer. State word buffer_state: FREE (0) or BUSY (1).
//   1. Only the PLC thread moves FREE -> BUSY (compare-and-exchange, acquire:
//      pairs with 4), and only then writes debug_buffer and buffer_cursor.
//   2. It then calls InitiateDebugTransfer, which releases debug_wait_sem:
//      the gate's release orders the buffer writes before 3.
//   3. The host's debug thread reads buffer_cursor and debug_buffer only after
//      its wait on debug_wait_sem returned (GetDebugData result 0), and until
//      it calls FreeDebugData.
//   4. Only the host moves BUSY -> FREE (FreeDebugData, compare-and-exchange,
//      release: its reads of the sample happen before the next claim in 1).
// So the PLC thread never writes a sample the host may still be reading, and
// while the host holds a sample later cycles run the retain pass instead. The
// exceptions, both with no PLC thread running: __init_debug stores FREE
// before the PLC thread exists, and __cleanup_debug (after it has ended)
// resets buffer_cursor and wakes a waiting host with an empty sample.
// buffer_cursor is a relaxed atomic word, since that late reset may meet a
// host reading the previous sample's length.
//
// Flags and forced values. The host's debugger control changes them inside
// its debug section (suspendDebug(0) .. resumeDebug), so the debug pass never
// overlaps such a change; the retain pass and the program itself read them at
// any time. Every flags change is one atomic read-modify-write of one byte,
// and values move through the relaxed copies of variable_cells.h.
#include <cstring>

#include "iec.h"
#include "marked_rows.h"
#include "retain_store.h"
#include "runtime.h"
#include "schedule_points.h"
#include "task_monitor.h"
#include "variable_cells.h"

namespace {

constexpr int32_t DEBUG_BUFFER_FREE = 0;
constexpr int32_t DEBUG_BUFFER_BUSY = 1;

// Large enough for every row traced at once: the sum of the value sizes of
// PLC_VELDRA's 84 rows (69 BOOL, 12 TIME, 3 one-byte integers). __init_debug
// checks the table against it, so the debug pass needs no bound test.
constexpr uint32_t debug_buffer_size = 69 * 1 + 12 * 8 + 3 * 1;
static_assert(debug_buffer_size == 168);

}  // namespace

extern "C" {
PLC_API uint8_t debug_buffer[debug_buffer_size];
}

namespace {

uint8_t *buffer_cursor = debug_buffer;
int32_t buffer_state = DEBUG_BUFFER_FREE;
// Offset of the next retained value in the current walk; used by one thread
// at a time (the start thread in __init_debug, then the PLC thread).
uint32_t retain_offset = 0;
// False when the table's values would not fit debug_buffer: then no sample
// is ever published (the retain pass runs instead).
bool samples_fit = true;

constexpr char retain_invalid_message[] = "RETAIN memory invalid - defaults used";
static_assert(sizeof retain_invalid_message == 38);

using plc::cells::unpacked_row;

// The walk of the per-cycle passes: the rows of __for_each_variable_do, in
// the same order, with the row's step inlined instead of called through a
// pointer. Only the rows marked_rows.h names are looked at; of those, rows
// with neither VAR_FLAG_DEBUG nor VAR_FLAG_RETAIN (which every pass skips)
// are left after one test of their flags byte. The exported iterators run the
// very same steps for any host that walks the table itself.
template <class Step>
inline void walk_marked_rows(Step step) {
    const std::span<const variable_descriptor> rows = plc::variable_table();
    plc::marked_rows::for_each(static_cast<uint32_t>(rows.size()), [&](uint32_t i) {
        // A copy: the acquire load of the flags would otherwise make the
        // compiler read the constant row again for every later use.
        const variable_descriptor row = rows[i];
        if (row.type_code >= TYPE_NONE) return;
        const uint8_t flags = plc::cells::row_flags(row);
        if (flags & (VAR_FLAG_DEBUG | VAR_FLAG_RETAIN)) step(plc::cells::unpack_row(row, flags));
    });
}

void retain_value(const unpacked_row &u) {
    Retain(retain_offset, u.size, u.real);
    retain_offset += u.size;
}

bool forced_output(uint8_t flags) {
    constexpr uint8_t all = VAR_FLAG_DEBUG | VAR_FLAG_FORCE | VAR_FLAG_OUTPUT;
    return (flags & all) == all;
}

// A forced value into the target of an output reference, through an aligned
// copy: a value of 2, 4 or 8 bytes reaches the target as one atomic whatever
// the alignment of its source (an element at any offset of the sample, or the
// only 4-aligned forced field of a TIME reference), so that the program never
// reads it half written.
void write_output(void *target, const void *forced, uint32_t n) {
    alignas(8) uint8_t value[sizeof(iec::STRING)];
    plc::cells::read_shared(value, forced, n);
    plc::cells::relaxed_copy(target, value, n);
}

// One row of the debug pass; the row has VAR_FLAG_DEBUG or VAR_FLAG_RETAIN.
// `cursor` is the pass's place in debug_buffer, kept in a register over the
// walk and stored to buffer_cursor once at its end.
inline void debug_step(const unpacked_row &u, uint8_t *&cursor) {
    if (u.flags & VAR_FLAG_DEBUG) {
        uint32_t m = u.size;
        // Only the STRING codes have a value of 127 bytes.
        const bool is_string = u.size == sizeof(iec::STRING);
        uint8_t length = 0;
        if (is_string) {
            // A string takes its length byte and that many characters. A
            // length above 126 (only a faulty forced value makes one) is cut
            // to 126, in the sample too, so the element stays within the
            // value's 127 bytes and the host can still cut the sample apart.
            length = plc::relaxed_load(*static_cast<uint8_t *>(u.visible));
            if (length > STR_MAX_LEN) length = STR_MAX_LEN;
            m = length + 1u;
        }
        // The visible value is read once, into the sample; the forced output
        // below is written from that same copy. The sample itself is this
        // thread's alone from its claim to its hand-over (1, 2 above).
        plc::cells::read_shared(cursor, u.visible, m);
        if (is_string) cursor[0] = length;
        if (forced_output(u.flags)) write_output(u.real, cursor, m);
        cursor += m;
    }
    // A traced string is still retained with its full 127 bytes, at the offset
    // the retain pass gives it.
    if (u.flags & VAR_FLAG_RETAIN) retain_value(u);
}

// One row of the retain pass; the row has VAR_FLAG_DEBUG or VAR_FLAG_RETAIN.
inline void retain_step(const unpacked_row &u) {
    if (forced_output(u.flags)) write_output(u.real, u.visible, u.size);
    if (u.flags & VAR_FLAG_RETAIN) retain_value(u);
}

uint32_t table_value_bytes() {
    uint32_t total = 0;
    for (const variable_descriptor &row : plc::variable_table()) total += plc::type_size(row.type_code);
    return total;
}

void log_text(uint8_t level, const char *text) {
    LogMessage(level, text, static_cast<uint32_t>(std::strlen(text) + 1));
}

// A forced value into the row's cell (RegisterDebugVariable).
void write_forced(const variable_descriptor &row, const uint8_t *value, uint32_t size) {
    switch (plc::cells::shape_of(row.type_code)) {
        case plc::cells::shape::value:
            plc::cells::relaxed_copy(plc::cells::value_of(row.cell), value, size);
            break;
        case plc::cells::shape::reference:
            plc::cells::relaxed_copy(plc::cells::forced_of(row.cell, row.type_code), value, size);
            break;
        case plc::cells::shape::output_reference:
            plc::cells::relaxed_copy(plc::cells::forced_of(row.cell, row.type_code), value, size);
            plc::cells::relaxed_copy(plc::cells::target_of(row.cell), value, size);
            break;
        case plc::cells::shape::none:
            break;
    }
}

}  // namespace

extern "C" {

void __init_debug(void) {
    plc::relaxed_store(buffer_cursor, &debug_buffer[0]);
    std::atomic_ref<int32_t>(buffer_state).store(DEBUG_BUFFER_FREE, std::memory_order_relaxed);
    retain_offset = 0;
    samples_fit = table_value_bytes() <= sizeof debug_buffer;
    if (!samples_fit) log_text(LOG_CRITICAL, "Debug buffer too small for the variable table");

    plc::marked_rows::rebuild();  // the configuration's init has marked the retained rows

    InitRetain();
    if (CheckRetainBuffer()) {
        __for_each_variable_do(RemindIterator);
        if (retain_buffer) {
            std::fclose(retain_buffer);
            retain_buffer = nullptr;
        }
    } else {
        LogMessage(LOG_WARNING, retain_invalid_message, sizeof retain_invalid_message);
    }
    retain_offset = 0;
}

void __cleanup_debug(void) {
    plc::relaxed_store(buffer_cursor, &debug_buffer[0]);
    InitiateDebugTransfer();  // a host waiting in GetDebugData gets an empty sample
    CleanupRetain();
}

void __retrieve_debug(void) {}

void __publish_debug(void) {
    retain_offset = 0;
    // Paced by the cycle's own stamp: the cycle reads the clock once.
    plc::retain::begin_save_at(plc::current_time());
    // With the debugger off TryEnterDebugSection would take the gate, find
    // __DEBUG clear and give the gate back: the flag (one indivisible byte)
    // is looked at first, which spares the two exchanges. A cycle that reads
    // it clear while the host turns the debugger on ran just before the turn.
    if (samples_fit && plc::relaxed_load(__DEBUG) != 0 && TryEnterDebugSection()) {
        if (AtomicCompareExchange(&buffer_state, DEBUG_BUFFER_FREE, DEBUG_BUFFER_BUSY) == DEBUG_BUFFER_FREE) {
            uint8_t *cursor = &debug_buffer[0];
            walk_marked_rows([&cursor](const unpacked_row &u) { debug_step(u, cursor); });
            plc::relaxed_store(buffer_cursor, cursor);
            // The debug thread's wake is the host's cost, not the program's.
            const int64_t begun = plc::hand_off_begin();
            InitiateDebugTransfer();
            PLC_SCHEDULE_POINT(debug_sample_handed_off);
            plc::hand_off_end(begun);
        } else {
            walk_marked_rows([](const unpacked_row &u) { retain_step(u); });
        }
        LeaveDebugSection();
    } else if (plc::retain::save_under_way() || plc::marked_rows::any_traced()) {
        // Otherwise the pass has nothing to do (marked_rows.h).
        walk_marked_rows([](const unpacked_row &u) { retain_step(u); });
    }
    ValidateRetainBuffer();
}

// The exported steps may be handed any row (__for_each_variable_do visits
// codes above the catalogue too): such a row unpacks to flags 0, so it is
// left before its cell is looked at.
//
// DebugIterator is exported, so a host may call it in any order and as often
// as it likes; the cursor then runs on past the rows one pass would sample. A
// traced row whose value would not fit between the cursor and the end of
// debug_buffer is not sampled (the cursor stays where it is): it is handled
// as the retain pass handles it, so forced outputs and retained values still
// are, and no write lands outside the buffer.
void DebugIterator(const variable_descriptor *dsc) {
    if (dsc->type_code >= TYPE_NONE) return;
    const uint8_t flags = plc::cells::row_flags(*dsc);
    if (!(flags & (VAR_FLAG_DEBUG | VAR_FLAG_RETAIN))) return;
    const unpacked_row u = plc::cells::unpack_row(*dsc, flags);
    uint8_t *cursor = plc::relaxed_load(buffer_cursor);
    if (flags & VAR_FLAG_DEBUG) {
        // Compared as addresses: the cursor is only ever set inside the buffer
        // or at its end, but it is a shared word, so check before trusting it.
        const auto at = reinterpret_cast<uintptr_t>(cursor);
        const auto begin = reinterpret_cast<uintptr_t>(&debug_buffer[0]);
        const uintptr_t end = begin + sizeof debug_buffer;
        if (at < begin || at > end || end - at < u.size) return retain_step(u);
    }
    debug_step(u, cursor);
    plc::relaxed_store(buffer_cursor, cursor);
}

void RetainIterator(const variable_descriptor *dsc) {
    if (dsc->type_code >= TYPE_NONE) return;
    const uint8_t flags = plc::cells::row_flags(*dsc);
    if (flags & (VAR_FLAG_DEBUG | VAR_FLAG_RETAIN)) retain_step(plc::cells::unpack_row(*dsc, flags));
}

void RemindIterator(const variable_descriptor *dsc) {
    if (dsc->type_code >= TYPE_NONE) return;
    const uint8_t flags = plc::cells::row_flags(*dsc);
    if (!(flags & VAR_FLAG_RETAIN)) return;
    const unpacked_row u = plc::cells::unpack_row(*dsc, flags);
    Remind(retain_offset, u.size, u.real);
    retain_offset += u.size;
}

// Forcing. The forced value is written before the force bit is set (release;
// the passes read flags with acquire), so a pass that sees the bit on an
// output reference copies the complete forced value to its target.
//
// No forced value of more than one byte reaches the program half written:
// a value of 2, 4 or 8 bytes at an address aligned to its size is stored as
// one atomic, and the program reads it as one (iec::load). Every multi-byte
// value cell of this program is a TIME, which iec::Cell keeps 8-aligned. A
// STRING is copied byte by byte and would need its registration applied at
// the cycle boundary; this program has no STRING row. Reference cells are not
// read by the program at all, only by the passes.
//
// Nor is a forced value lost to an assignment in flight: a guarded write that
// tested the bit before it was set may still store afterwards. So once the
// bit is set (seq_cst), RegisterDebugVariable waits until the PLC thread has
// left the program body it may be in, then writes the forced value again;
// the argument is at body_mark (plc_main_lifecycle.cpp). Host threads; blocks
// for at most the rest of one program body; returns nothing.
void RegisterDebugVariable(uint32_t idx, void *force) {
    const std::span<const variable_descriptor> rows = plc::variable_table();
    if (idx >= rows.size()) return;
    const variable_descriptor &row = rows[idx];
    const uint32_t code = row.type_code;
    if (code >= TYPE_NONE) return;
    const uint32_t size = plc::type_size(code);
    uint8_t bits = VAR_FLAG_DEBUG;
    // The host's value may lie at any alignment (a TIME only 4-aligned):
    // it is taken into an aligned copy first, so that the copy into the
    // cell goes as one atomic and not byte by byte.
    alignas(8) uint8_t value[128];
    if (force) {
        bits |= VAR_FLAG_FORCE;
        std::memcpy(value, force, size);
        write_forced(row, value, size);  // the variable changes at once
    }
    // Bits are only ever added here; ResetDebugVariables clears them. The
    // row is marked for the passes before its flags change (marked_rows.h).
    plc::marked_rows::mark(idx);
    // Sequentially consistent (a release too), for the body mark's argument.
    std::atomic_ref<uint8_t>(*plc::cells::flags_of(row.cell, code, size)).fetch_or(bits, std::memory_order_seq_cst);
    if (force) {
        plc::wait_program_body_left();
        write_forced(row, value, size);  // over any assignment that was in flight
    }
}

void ResetDebugVariablesIterator(const variable_descriptor *dsc) {
    const uint32_t code = dsc->type_code;
    if (code >= TYPE_NONE) return;
    uint8_t *flags = plc::cells::flags_of(dsc->cell, code, plc::type_size(code));
    // VAR_FLAG_RETAIN and every other bit stay.
    std::atomic_ref<uint8_t>(*flags).fetch_and(static_cast<uint8_t>(~(VAR_FLAG_DEBUG | VAR_FLAG_FORCE)),
                                               std::memory_order_relaxed);
}

void ResetDebugVariables(void) {
    __for_each_variable_do(ResetDebugVariablesIterator);
    plc::marked_rows::rebuild();  // the retained rows stay marked
}

int GetDebugData(uint32_t *tick, uint32_t *size, void **buffer) {
    if (WaitDebugData(tick) != 0) return 1;
    *size = static_cast<uint32_t>(plc::relaxed_load(buffer_cursor) - &debug_buffer[0]);
    *buffer = debug_buffer;
    return 0;
}

int32_t FreeDebugData(void) { return AtomicCompareExchange(&buffer_state, DEBUG_BUFFER_BUSY, DEBUG_BUFFER_FREE); }

}  // extern "C"
