// retain_store.h - the retain store's internal parts: the cycle's side
// (plc_main_retain.cpp) and the writer that puts a save on the disk
// (plc_main_retain_writer.cpp).
#pragma once

#include <cstdint>

#include "plc_veldra.h"

namespace plc::retain {

// ---- the cycle's side (plc_main_retain.cpp) ----------------------------------
// The publish step's start of a save, paced by the cycle's own stamp rather
// than a clock read of its own; InValidateRetainBuffer does the same with
// PLC_GetTime.
void begin_save_at(const plc_timespec &now);

// Tests only: the next allocation of the identifier's bytes fails, as it
// would when the heap is exhausted.
void fail_next_hash_allocation();
// A save has begun and not yet been handed to the writer (the publish step
// leaves the retain pass out when none is and nothing is traced; tests).
bool save_under_way();

// ---- the writer (plc_main_retain_writer.cpp) ---------------------------------
// Bytes of one save after the header: the values, then the checksum.
constexpr uint32_t image_capacity = 16 * 1024;
// A save whose values did not fit: handed over as a failed save.
constexpr uint32_t image_too_large = UINT32_MAX;

// The saving thread's image, to be filled by the save under way.
uint8_t *image_to_fill();
// The saving thread hands its image over (`length` bytes, or
// image_too_large); the writer thread puts it on the disk, or the calling
// thread itself when no writer thread can run.
void hand_over(uint32_t length);
// startPLC, before the PLC thread starts: the writer thread, when anything is
// retained. From then on, saves go to it. Without it (no start, or its
// creation failed) the saving thread writes each save itself, before
// ValidateRetainBuffer returns, as it always did.
void start_writer();
// The start-up pass: whether the main file is a complete save whose bytes are
// on the disk, so that the first save may move it to the backup name.
void set_main_file_durable(bool durable);
// The stopping thread, after the PLC thread has ended: the writer finishes
// the last save handed over, then ends. Blocks until the save is on the disk.
void stop_writer();
// Tests only: blocks until every save handed over so far has been written
// (or failed).
void wait_saved();
// Tests only: how often the writer thread came back from its wait (a
// hand-over or the stop wakes it; nothing else does).
uint64_t writer_wake_count();

}  // namespace plc::retain
