// plc_main_retain_writer.cpp - the retain store's writer: puts each save
// handed over by the cycle on the disk, on a thread of its own, so that the
// cycle never waits for a rename, a write or a sync.
//
// A save on the disk (invariant D of plc_main_retain.cpp):
//   1. only when the main file is durable (the last save completed, or the
//      start found it valid and synced it): rename it to the backup name;
//   2. create the main file, write header, values and checksum (one write:
//      the image keeps room for the header before the values);
//   3. sync the file, close it, sync the directory.
// Every result is checked; a save that fails at any step has not completed,
// so the main file is not durable and the next save writes it in place
// without moving it over the backup, which keeps the last good values. A run
// of failures is said once (LOG_WARNING), and once more when saving works
// again; a main file that cannot be created is also reported on standard
// error each time, as always.
//
// Hand-over between the saving thread (the PLC thread's publish step, or
// whoever drives the store directly) and the writer thread: three images,
// each owned by exactly one party at any time.
//   W1  `fill_slot` names the saving thread's image, `write_slot` the
//       writer's; `latest` names the third, with `fresh` set when it holds a
//       save the writer has not taken. Only the owner touches an image.
//   W2  The saving thread publishes by exchanging its filled image into
//       `latest` with `fresh` (acq_rel): its bytes happen before the writer's
//       exchange that takes it (acq_rel), which pairs with it. It gets back
//       the image `latest` held: an unwritten older save is dropped there, so
//       a save made while the writer is busy coalesces, the newest values
//       win, and nothing queues.
//   W3  The writer sleeps in a take of the gate `wake` and is woken only by
//       a hand-over's release of it, or by the stop's close. The release is
//       the gate's fast path: one compare-and-exchange when the writer is
//       not asleep (or the gate is already released), one FUTEX_WAKE (a
//       SetEvent-like semaphore release on Windows) when it is. A cycle with
//       no save makes no call at all here. The take's acquire pairs with the
//       release, so the writer's next look at `latest` sees the hand-over
//       (a release that found the gate already at 1 writes nothing; the
//       take of that earlier release is still to come, and its look comes
//       after the exchange in `latest`'s order, which every exchange sees).
//   W4  Stop: the stopping thread (after the PLC thread has ended, so no save
//       can follow) closes `wake`; the writer's take then fails, it takes the
//       last fresh image, writes it, and ends; the join makes stopPLC return
//       only after that save is on the disk.
//   W5  `main_durable` and `failing` belong to whoever writes: the writer
//       thread while it runs, otherwise the start-up or saving thread. The
//       thread's start and join hand them over.
// The thread runs from startPLC to stopPLC. Without it (a host that drives
// the store's functions itself, or a failed creation) the saving thread
// writes each save itself before ValidateRetainBuffer returns.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "retain_store.h"
#include "runtime.h"

namespace {

namespace platform = plc::platform;

// Room before the values for the file's header (8 bytes and the identifier),
// so that a save goes to the disk in one write: an identifier too long for it
// is written in a call of its own.
constexpr uint32_t header_room = 256;

struct image {
    uint32_t length = 0;  // bytes of values and checksum, or image_too_large
    uint64_t number = 0;  // count of hand-overs, for wait_saved
    // The header's room, then the values and checksum from header_room on.
    uint8_t file[header_room + plc::retain::image_capacity];
};

image images[3];
constexpr uint32_t fresh = 4;  // beside a slot number 0..2 in `latest`
uint32_t fill_slot = 0;        // W1: the saving thread's
std::atomic<uint32_t> latest{1};
uint32_t write_slot = 2;  // W1: the writer's

platform::thread *writer = nullptr;  // set by startPLC's thread, cleared by the stopping thread
platform::gate *wake = nullptr;      // W3, W4: with the writer
std::atomic<uint64_t> writer_wakes{0};  // tests: the writer's returns from its wait

uint64_t handed_count = 0;                // the saving thread's
std::atomic<uint64_t> handed_number{0};   // for wait_saved
std::atomic<uint64_t> written_number{0};  // the newest save written or failed

bool main_durable = false;  // W5
bool failing = false;       // W5

void log_text(uint8_t level, const char *text) {
    LogMessage(level, text, static_cast<uint32_t>(std::strlen(text) + 1));
}

void save_failed(const char *step, int error) {
    main_durable = false;
    if (failing) return;
    failing = true;
    char text[160];
    std::snprintf(text, sizeof text, "RETAIN save failed (%s, error %d) - last saved values kept", step, error);
    log_text(LOG_WARNING, text);
}

void save_completed() {
    main_durable = true;
    if (!failing) return;
    failing = false;
    log_text(LOG_WARNING, "RETAIN save works again");
}

void put_sizes(uint8_t *out) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(retain_info.retain_size >> (8 * i));
        out[4 + i] = static_cast<uint8_t>(retain_info.hash_size >> (8 * i));
    }
}

// The whole file: header, values and checksum. With the header put in its
// room just before the values, one write; otherwise header, then the rest.
bool write_file(platform::file_writer *f, image &save) {
    uint8_t *values = save.file + header_room;
    const uint64_t header = 8 + uint64_t{retain_info.hash_size};
    if (header <= header_room) {
        uint8_t *start = values - header;
        put_sizes(start);
        if (retain_info.hash_size != 0) std::memcpy(start + 8, retain_info.hash, retain_info.hash_size);
        return platform::file_write(f, start, static_cast<size_t>(header) + save.length);
    }
    uint8_t sizes[8];
    put_sizes(sizes);
    return platform::file_write(f, sizes, sizeof sizes) &&
           platform::file_write(f, retain_info.hash, retain_info.hash_size) &&
           platform::file_write(f, values, save.length);
}

// Steps 1 to 3 of the top of the file.
void write_save(image &save) {
    if (save.length == plc::retain::image_too_large) {
        save_failed("values too large", 0);
        return;
    }
    // The one look at the main file before it moves (file_replace renames
    // what it is given): only a regular file is ever renamed.
    if (main_durable && platform::file_kind_of(rb_file) == platform::file_kind::regular) {
        // On failure the main file keeps the last save: still durable.
        if (!platform::file_replace(rb_file, rb_file_bckp)) {
            save_failed("rename", platform::error_number());
            main_durable = true;
            return;
        }
    }
    main_durable = false;  // D: from here on, no save completed is at the main name
    platform::file_writer f;
    if (!platform::file_create(rb_file, &f)) {
        const int error = platform::error_number();
        std::fprintf(stderr, "Failed to create retain file : %s\n", rb_file);
        save_failed("create", error);
        return;
    }
    const char *step = nullptr;
    if (!write_file(&f, save))
        step = "write";
    else if (!platform::file_sync(&f))
        step = "sync";
    int error = step ? platform::error_number() : 0;
    if (!platform::file_close(&f) && !step) {
        step = "close";
        error = platform::error_number();
    }
    if (!step && !platform::directory_sync(rb_file)) {
        step = "directory sync";
        error = platform::error_number();
    }
    if (step)
        save_failed(step, error);
    else
        save_completed();
}

// W2, W3, W4: the writer thread.
void take_fresh_saves() {
    while (latest.load(std::memory_order_acquire) & fresh) {
        write_slot = latest.exchange(write_slot, std::memory_order_acq_rel) & ~fresh;
        write_save(images[write_slot]);
        written_number.store(images[write_slot].number, std::memory_order_release);
    }
}

void writer_loop(void *) {
    for (;;) {
        const bool open = platform::gate_take(wake);  // W3; false once the stop closed it (W4)
        writer_wakes.fetch_add(1, std::memory_order_relaxed);
        take_fresh_saves();
        if (!open) return;
    }
}

}  // namespace

namespace plc::retain {

uint8_t *image_to_fill() { return images[fill_slot].file + header_room; }

void hand_over(uint32_t length) {
    image &save = images[fill_slot];
    save.length = length;
    save.number = ++handed_count;
    handed_number.store(save.number, std::memory_order_release);
    if (!writer) {
        write_save(save);
        written_number.store(save.number, std::memory_order_release);
        return;
    }
    fill_slot = latest.exchange(fill_slot | fresh, std::memory_order_acq_rel) & ~fresh;  // W2
    platform::gate_release(wake);                                                        // W3
}

void start_writer() {
    if (writer || retain_info.retain_size == 0) return;
    wake = platform::gate_create(0);
    if (!wake) return;  // the saving thread writes each save itself
    writer = platform::thread_start(writer_loop, nullptr, nullptr);
    if (writer) return;
    platform::gate_close(wake);
    wake = nullptr;
}

void set_main_file_durable(bool durable) { main_durable = durable; }

void stop_writer() {
    if (!writer) return;
    platform::gate_close(wake);  // W4
    platform::thread_join(writer);
    platform::thread_close(writer);
    writer = nullptr;
    wake = nullptr;
}

uint64_t writer_wake_count() { return writer_wakes.load(std::memory_order_relaxed); }

void wait_saved() {
    while (written_number.load(std::memory_order_acquire) < handed_number.load(std::memory_order_acquire))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace plc::retain
