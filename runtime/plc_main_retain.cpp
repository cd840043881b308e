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
// A save first moves "retain_buffer_file" to "retain_buffer_file.bak", then
// writes a new main file, so that a crash at any moment leaves either a
// valid main file or a valid backup holding the previous save.
//
// Threads. Start-up (InitRetain, CheckRetainBuffer, Remind) runs on the
// thread that calls startPLC before the PLC thread exists; the save
// (RetainSaveNeeded .. ValidateRetainBuffer) runs on the PLC thread inside the
// publish step; CleanupRetain on the stopping thread after the PLC thread has
// ended. They never overlap, so the store's own state needs no lock. Only the
// values it saves are shared: the host may force them while a save runs, so
// Retain copies each value once, with relaxed atomics, and both checksums and
// writes that one copy.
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

// Where the save's writes stand in the file being written. A seek on a
// stream that is writing flushes its buffer (one system call for each value
// and one more for the checksum), so Retain and ValidateRetainBuffer seek
// only when the stream is not already where they would seek to. Known only
// for the stream the save itself opened and while every write went through
// in full; otherwise (-1) they seek as before.
struct save_position {
    FILE *stream = nullptr;
    long at = -1;   // the stream's position
    long end = -1;  // the file's length: the end of the furthest write
};
save_position position;

void forget_position() { position = save_position{}; }

bool positioned_at(long offset) { return position.stream == retain_buffer && position.at == offset && offset >= 0; }

void count_write(size_t wanted, size_t written) {
    if (position.at < 0 || written != wanted) {
        forget_position();
        return;
    }
    position.at += static_cast<long>(written);
    if (position.at > position.end) position.end = position.at;
}

// Writes the header exactly as InitRetain's header_crc covers it.
void write_header(FILE *file) {
    uint8_t sizes[8];
    put_le32(sizes, retain_info.retain_size);
    put_le32(sizes + 4, retain_info.hash_size);
    position = save_position{file, 0, 0};
    count_write(sizeof sizes, std::fwrite(sizes, 1, sizeof sizes, file));
    if (retain_info.hash_size != 0)
        count_write(retain_info.hash_size, std::fwrite(retain_info.hash, 1, retain_info.hash_size, file));
}

}  // namespace

namespace plc::retain {

void fail_next_hash_allocation() { fail_hash_allocation = true; }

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
    std::free(retain_info.hash);
    retain_info.hash = nullptr;
}

int CheckRetainBuffer(void) {
    retain_buffer = nullptr;
    if (retain_info.retain_size == 0) return 1;
    if (CheckRetainFile(rb_file)) return 1;
    if (!CheckRetainFile(rb_file_bckp)) return 0;
    // The values come from the backup. The rejected main file is removed, so
    // that the first save's rename finds nothing and leaves the valid backup
    // in place: a crash during that save then still finds the backup, where
    // rotating the rejected file over it would leave two invalid files.
    std::remove(rb_file);
    return 1;
}

int CheckRetainFile(const char *file) {
    retain_buffer = std::fopen(file, "rb");
    if (!retain_buffer) return 0;
    if (CheckFileCRC(retain_buffer) && CheckFilehash()) return 1;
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
    if (retain_info.retain_size == 0) return 0;
    plc_timespec now;
    PLC_GetTime(&now);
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
        return 1;
    }
    return 0;
}

void InValidateRetainBuffer(void) {
    if (!RetainSaveNeeded()) return;
    // The previous save becomes the backup, replacing the older one on every
    // system (Windows' rename would refuse and keep an ever older backup).
    // Before the very first save there is no main file: nothing moves.
    plc::platform::replace_file(rb_file, rb_file_bckp);
    retain_crc = retain_info.header_crc;
    forget_position();
    retain_buffer = std::fopen(rb_file, "wb+");
    if (!retain_buffer) {
        std::fprintf(stderr, "Failed to create retain file : %s\n", rb_file);
        return;
    }
    write_header(retain_buffer);
}

void Retain(uint32_t offset, uint32_t count, void *p) {
    if (!retain_buffer) return;
    const long target = static_cast<long>(retain_info.header_offset + offset);
    if (position.stream != retain_buffer) forget_position();  // a stream the save did not open
    if (!positioned_at(target)) {
        if (std::fseek(retain_buffer, target, SEEK_SET) != 0) return;
        if (position.stream == retain_buffer) position.at = target;
    }
    // One copy of the value, taken while the host may be forcing it, is both
    // checksummed and written, so the file always agrees with its checksum.
    uint8_t copy[128];
    const auto *src = static_cast<const uint8_t *>(p);
    for (uint32_t done = 0; done < count;) {
        uint32_t part = std::min<uint32_t>(count - done, sizeof copy);
        plc::cells::read_shared(copy, src + done, part);
        retain_crc = crc_continue(retain_crc, copy, part);
        count_write(part, std::fwrite(copy, 1, part, retain_buffer));
        done += part;
    }
}

void ValidateRetainBuffer(void) {
    if (!retain_buffer) return;
    uint8_t crc[4];
    put_le32(crc, retain_crc);
    if (!positioned_at(position.end)) std::fseek(retain_buffer, 0, SEEK_END);
    std::fwrite(crc, 1, sizeof crc, retain_buffer);
    std::fflush(retain_buffer);
    std::fclose(retain_buffer);
    retain_buffer = nullptr;
    forget_position();
}

}  // extern "C"
