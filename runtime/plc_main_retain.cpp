// plc_main_retain.cpp - the retain file store: the identifier header, the
// checksum, validation of the main file and its backup, recall and saving.
//
// File layout (all integers little-endian; N = hash_size, R = retain_size):
//   0      4  R at the time of the save
//   4      4  N
//   8      N  the PLC identifier in byte form
//   8+N    R  the retained values, in the order the passes hand them over
//   8+N+R  4  CRC-32 of every byte before it
// A file followed by its own CRC-32 has the constant residue 0x2144DF1C as
// the CRC-32 of all its bytes; the validity test rests on that.
//
// Durability. Invariant D, kept by the writer (plc_main_retain_writer.cpp):
// a main file is moved over the backup only when its save completed without
// error and its bytes are known to be on the disk. A save therefore writes
// the new main file only after moving a durable one aside, syncs it before it
// counts as complete, and a failed save leaves the backup alone: a crash or
// power cut at any instant leaves a valid main file or a valid backup holding
// the last or the previous completed save.
//
// Odd files. Only regular files are read or renamed. A retain file must be
// exactly as long as its header, values and checksum, the values counted
// either as the file records them or as retained now; anything else is
// refused before it is read through, so a device, FIFO or directory at a
// retain path never holds up the start.
//
// Threads. Start-up (InitRetain, CheckRetainBuffer, Remind) runs on the
// thread that calls startPLC before the PLC thread exists; the save
// (RetainSaveNeeded .. ValidateRetainBuffer) runs on the PLC thread inside the
// publish step and only fills an image in memory, which ValidateRetainBuffer
// hands to the writer; CleanupRetain runs on the stopping thread after the
// PLC thread has ended, and first waits for the writer to finish. The store's
// own state is touched by these steps alone, which never overlap, so it needs
// no lock. The values it saves are shared: the host may force them while a
// save runs, so Retain copies each value once, with relaxed atomics, and both
// checksums and keeps that one copy.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "retain_store.h"
#include "runtime.h"
#include "variable_cells.h"

extern "C" {
PLC_API retain_info_t retain_info = {0, 0, nullptr, 0, 0};
PLC_API FILE *retain_buffer = nullptr;
PLC_API uint32_t retain_crc = 0;
const char rb_file[] = "retain_buffer_file";
const char rb_file_bckp[] = "retain_buffer_file.bak";
}

namespace {

// CRC-32 of IEEE 802.3, reflected polynomial 0xEDB88320, in read-only storage.
constexpr std::array<uint32_t, 256> crc32_table = [] {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}();
static_assert(crc32_table[1] == 0x77073096u && crc32_table[255] == 0x2D02EF8Du);

constexpr uint32_t crc_residue = 0x2144DF1Cu;

// The register form of the checksum: preset and final inversion are done by
// the callers, so that several blocks continue one register.
uint32_t crc_update(uint32_t reg, const uint8_t *data, size_t len) {
    for (size_t i = 0; i < len; ++i) reg = (reg >> 8) ^ crc32_table[(reg ^ data[i]) & 0xFF];
    return reg;
}

uint32_t crc_continue(uint32_t crc, const void *data, size_t len) {
    return ~crc_update(~crc, static_cast<const uint8_t *>(data), len);
}

void put_le32(uint8_t *out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_le32(const uint8_t *in) {
    return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
}

// Time of the last save, by the clock of PLC_GetTime. Survives a stop and a
// new start within one load of the library.
plc_timespec last_save = {0, 0};

// Length of the value region of the file that the last successful
// CheckFilehash judged, that is the bytes between the header and the
// checksum. Remind restores only values that lie wholly inside it.
uint32_t stored_values_length = 0;

bool fail_hash_allocation = false;

uint8_t *allocate_hash(size_t bytes) {
    if (fail_hash_allocation) {
        fail_hash_allocation = false;
        return nullptr;
    }
    // One byte at least, so that a null PLC_ID still owns a real block.
    return static_cast<uint8_t *>(std::malloc(bytes == 0 ? 1 : bytes));
}

void log_text(uint8_t level, const char *text) {
    LogMessage(level, text, static_cast<uint32_t>(std::strlen(text) + 1));
}

// The save under way: begun by InValidateRetainBuffer when one is due,
// filled by Retain, handed to the writer by ValidateRetainBuffer.
struct save_state {
    bool under_way = false;
    bool too_large = false;  // a value fell outside the image
    uint32_t end = 0;        // the end of the furthest value written
};
save_state save;

constexpr char not_regular_text[] = "RETAIN file ignored - not a regular file : ";

// Refuses at once what is not a regular file, with a message for the user:
// nothing but a regular file is ever opened.
std::FILE *open_retain_file(const char *path) {
    if (plc::platform::file_kind_of(path) == plc::platform::file_kind::other) {
        char text[sizeof not_regular_text + 64];
        std::snprintf(text, sizeof text, "%s%s", not_regular_text, path);
        log_text(LOG_WARNING, text);
        return nullptr;
    }
    return plc::platform::file_open_regular(path);
}

// A file's length must be its header, values and checksum: the values as the
// file records them (a save of another program version) or as retained now.
bool has_retain_file_length(std::FILE *file) {
    if (std::fseek(file, 0, SEEK_END) != 0) return false;
    const long length = std::ftell(file);
    std::rewind(file);
    if (length < 12) return false;
    uint8_t sizes[8];
    if (std::fread(sizes, 1, sizeof sizes, file) != sizeof sizes) return false;
    std::rewind(file);
    const uint64_t header_and_checksum = 12 + uint64_t{get_le32(sizes + 4)};
    if (static_cast<uint64_t>(length) < header_and_checksum) return false;
    const uint64_t values = static_cast<uint64_t>(length) - header_and_checksum;
    return values == get_le32(sizes) || values == retain_info.retain_size;
}

bool save_due_at(const plc_timespec &now) {
    if (retain_info.retain_size == 0) return false;
    int32_t s = static_cast<int32_t>(static_cast<uint32_t>(now.tv_sec) - static_cast<uint32_t>(last_save.tv_sec));
    int32_t n = now.tv_nsec - last_save.tv_nsec;
    if (n < -1'000'000'000 || (s > 0 && n < 0)) {
        s -= 1;
        n += 1'000'000'000;
    }
    if (n > 1'000'000'000 || (s < 0 && n > 0)) {
        s += 1;
        n -= 1'000'000'000;
    }
    // More than 1.0 s since the last save, in integers: s + n * 1e-9 > 1.0
    // exactly when s * 10^9 + n > 10^9. The floating-point form gives the
    // same answer for every pair of 32-bit s and n: its rounding error stays
    // far below 10^-9 wherever the sum comes near 1, and the sums that are
    // exactly 1 (s = -1..3 with n = 10^9 (1 - s)) compute to exactly 1.0.
    const bool second_passed = int64_t{s} * 1'000'000'000 + n > 1'000'000'000;
    if (second_passed || ForceSaveRetainReq() != 0) {
        last_save = now;
        return true;
    }
    return false;
}

}  // namespace

namespace plc::retain {

void fail_next_hash_allocation() { fail_hash_allocation = true; }

void forget_last_save() { last_save = plc_timespec{0, 0}; }

void begin_save_at(const plc_timespec &now) {
    if (!save_due_at(now)) return;
    retain_crc = retain_info.header_crc;
    save = save_state{true, false, 0};
}

}  // namespace plc::retain

extern "C" {

uint32_t GenerateCRC32Sum(const void *buf, uint32_t len, uint32_t init) { return crc_continue(init, buf, len); }

void InitRetain(void) {
    retain_info.retain_size = GetRetainSize();
    const char *id = plc::relaxed_load(PLC_ID);
    size_t hash_size = id ? std::strlen(id) / 2 : 0;  // an odd last character is ignored
    // A start that failed after this point never ran CleanupRetain; release
    // that start's block rather than lose it.
    std::free(retain_info.hash);
    retain_info.hash = allocate_hash(hash_size);
    if (!retain_info.hash) {
        // The start goes on as with a null PLC_ID: a header without identifier.
        log_text(LOG_CRITICAL, "Retain identifier dropped: out of memory");
        hash_size = 0;
    }
    retain_info.hash_size = static_cast<uint32_t>(hash_size);
    for (size_t i = 0; i < hash_size; ++i) {
        // At most two hexadecimal digits of either case, read from the text at
        // character 2i on: blanks before them are skipped, so the digits may
        // reach past the pair. A pair that is no number gives 0.
        unsigned int byte = 0;
        std::sscanf(id + 2 * i, "%02X", &byte);
        retain_info.hash[i] = static_cast<uint8_t>(byte);
    }
    retain_info.header_offset = retain_info.hash_size + 8;

    uint8_t sizes[8];
    put_le32(sizes, retain_info.retain_size);
    put_le32(sizes + 4, retain_info.hash_size);
    uint32_t reg = crc_update(0xFFFFFFFFu, sizes, sizeof sizes);
    if (retain_info.hash_size != 0) reg = crc_update(reg, retain_info.hash, retain_info.hash_size);
    retain_info.header_crc = ~reg;
}

void CleanupRetain(void) {
    // The last save is on the disk before the identifier it wrote goes.
    plc::retain::stop_writer();
    std::free(retain_info.hash);
    retain_info.hash = nullptr;
}

int CheckRetainBuffer(void) {
    retain_buffer = nullptr;
    plc::retain::set_main_file_durable(false);
    if (retain_info.retain_size == 0) return 1;
    if (CheckRetainFile(rb_file)) {
        // A valid main file may move to the backup name only once its bytes
        // are on the disk (invariant D): an earlier run may have ended before
        // they were written back.
        // Its name too: the run that made it may have ended before it synced
        // the directory.
        plc::retain::set_main_file_durable(plc::platform::file_sync_stream(retain_buffer) &&
                                           plc::platform::directory_sync(rb_file));
        return 1;
    }
    if (!CheckRetainFile(rb_file_bckp)) return 0;
    // The values come from the backup. A rejected regular main file is
    // removed, so that no one mistakes it for a save; the first save then
    // writes a new main file and leaves the valid backup in place (D).
    if (plc::platform::file_kind_of(rb_file) == plc::platform::file_kind::regular) std::remove(rb_file);
    return 1;
}

int CheckRetainFile(const char *file) {
    retain_buffer = open_retain_file(file);
    if (!retain_buffer) return 0;
    if (has_retain_file_length(retain_buffer) && CheckFileCRC(retain_buffer) && CheckFilehash()) return 1;
    std::fclose(retain_buffer);
    retain_buffer = nullptr;
    return 0;
}

int CheckFileCRC(FILE *file_buffer) {
    uint32_t crc = 0;
    uint8_t chunk[256];
    while (!std::feof(file_buffer)) {
        size_t got = std::fread(chunk, 1, sizeof chunk, file_buffer);
        crc = crc_continue(crc, chunk, got);
        // A read error ends the test as well, and the file counts as invalid:
        // a checksum over the bytes before the error proves nothing.
        if (std::ferror(file_buffer)) return 0;
    }
    return crc == crc_residue ? 1 : 0;
}

int CheckFilehash(void) {
    FILE *file = retain_buffer;
    if (!file) return 0;  // no file open: nothing to judge
    // A file too short for its header and checksum is invalid: four zero
    // bytes, for instance, pass the checksum test without holding a header.
    if (std::fseek(file, 0, SEEK_END) != 0) return 0;
    long length = std::ftell(file);
    if (length < 12) return 0;
    std::rewind(file);
    if (std::fseek(file, 4, SEEK_SET) != 0) return 0;
    uint8_t field[4];
    if (std::fread(field, 1, sizeof field, file) != sizeof field) return 0;
    uint32_t file_hash_size = get_le32(field);
    if (file_hash_size != retain_info.hash_size) return 0;
    if (static_cast<unsigned long>(length) < 12ul + file_hash_size) return 0;
    for (uint32_t i = 0; i < file_hash_size; ++i) {
        int c = std::fgetc(file);
        if (c == EOF || static_cast<uint8_t>(c) != retain_info.hash[i]) return 0;
    }
    stored_values_length = static_cast<uint32_t>(static_cast<unsigned long>(length) - 12ul - file_hash_size);
    return 1;
}

void Remind(uint32_t offset, uint32_t count, void *p) {
    if (!retain_buffer) return;
    // A value the file does not hold (it recorded fewer values) keeps its
    // initial value; no read goes past the value region.
    if (uint64_t{offset} + count > stored_values_length) return;
    if (std::fseek(retain_buffer, static_cast<long>(retain_info.header_offset + offset), SEEK_SET) != 0) return;
    std::fread(p, 1, count, retain_buffer);
}

int RetainSaveNeeded(void) {
    plc_timespec now;
    PLC_GetTime(&now);
    return save_due_at(now) ? 1 : 0;
}

// The exported start of a save takes its own clock reading; the publish step
// uses plc::retain::begin_save_at with the cycle's stamp instead.
void InValidateRetainBuffer(void) {
    plc_timespec now;
    PLC_GetTime(&now);
    plc::retain::begin_save_at(now);
}

void Retain(uint32_t offset, uint32_t count, void *p) {
    if (!save.under_way) return;
    // One copy of the value, taken while the host may be forcing it, is both
    // checksummed and kept, so a value never differs between the two. The
    // checksum runs over the values in call order, the file holds them at
    // their offsets with a gap left zero: the two agree only when the calls
    // come in offset order without a gap (as the application makes them).
    // Out of order or with a gap, the file is written all the same and its
    // checksum in general does not match what a reader computes over the bytes.
    uint8_t copy[128];
    uint8_t *image = plc::retain::image_to_fill();
    const auto *src = static_cast<const uint8_t *>(p);
    const uint64_t end = uint64_t{offset} + count;
    const bool fits = end + 4 <= plc::retain::image_capacity;
    if (!fits) save.too_large = true;
    if (fits && offset > save.end) std::memset(image + save.end, 0, offset - save.end);
    for (uint32_t done = 0; done < count;) {
        uint32_t part = std::min<uint32_t>(count - done, sizeof copy);
        plc::cells::read_shared(copy, src + done, part);
        retain_crc = crc_continue(retain_crc, copy, part);
        if (fits) std::memcpy(image + offset + done, copy, part);
        done += part;
    }
    if (fits && end > save.end) save.end = static_cast<uint32_t>(end);
}

void ValidateRetainBuffer(void) {
    if (!save.under_way) return;
    uint8_t *image = plc::retain::image_to_fill();
    if (save.too_large) {
        plc::retain::hand_over(plc::retain::image_too_large);
    } else {
        put_le32(image + save.end, retain_crc);
        plc::retain::hand_over(save.end + 4);
    }
    save = save_state{};
}

}  // extern "C"

namespace plc::retain {

bool save_under_way() { return save.under_way; }

}  // namespace plc::retain
