// retain_file_fuzz.cpp - arbitrary bytes as "retain_buffer_file" and as its
// backup, through the start-up check and the recall of __init_debug, then one
// save and a second check of what it wrote.
//
// Properties:
//   1. A file is accepted exactly when it ends in the CRC-32 residue, records
//      the identifier's byte count, holds the identifier's bytes, and is as
//      long as its header, values and checksum, the values counted as the
//      file records them or as retained now; the main file is preferred, the
//      backup tried next. The library's verdict shows as the absence (accepted)
//      or presence (refused) of the warning "RETAIN memory invalid - defaults
//      used" at LOG_WARNING.
//   2. After an accepted file, every retained value is exactly the file's
//      bytes at its offset in the value region, or keeps its initial value
//      when the region is too short to hold it (the file recorded fewer
//      values). After a refused one, nothing changes. Rows that are not
//      retained, flags bytes and the skipped row are never written.
//   3. A save then writes a file of exactly 12 + N + R bytes with the residue,
//      the header of this start and the values now in the cells, and the check
//      accepts it.
// The oracle below computes its CRC bit by bit and knows the identifiers'
// bytes by heart, so it shares no code with the store.
//
// Input: byte 0 control (bits 0-2 identifier, bit 3 main present, bit 4
// backup present, bit 5 repair the main file's header, bit 6 its checksum,
// bit 7 the same repairs for the backup), bytes 1-2 the retained-row mask,
// bytes 3-4 the length of the main file's bytes, the rest the files' bytes.
// The repairs let the fuzzer reach the value checks, which random bytes
// almost never would through a CRC-32.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "iec.h"
#include "plc_veldra.h"
#include "runtime.h"

namespace {

// ---- the variable table of the fuzz: every value size and cell shape ------

iec::Cell<iec::BOOL> bool_cell;
iec::Cell<iec::TIME> time_cell;
iec::Cell<iec::STRING> string_cell;
iec::Cell<iec::SINT> sint_cell;
iec::Cell<uint16_t> uint_cell;
iec::Cell<uint32_t> dint_cell;
iec::Cell<uint64_t> lint_cell;
uint16_t ref_target;
iec::RefCell<uint16_t> ref_cell{&ref_target, 0, 0};
iec::Cell<uint32_t> none_cell;  // behind a skipped row: never touched
uint8_t out_target;
iec::RefCell<uint8_t> out_cell{&out_target, 0, 0};

struct row_info {
    void *real;      // where the value lies
    uint32_t size;   // its value size
    uint8_t *flags;  // the cell's flags byte
};

const variable_descriptor table[] = {
    {&bool_cell, TYPE_BOOL}, {&time_cell, TYPE_TIME}, {&string_cell, TYPE_STRING},
    {&sint_cell, TYPE_SINT}, {&uint_cell, 3},          {&dint_cell, 0},
    {&lint_cell, 1},         {&ref_cell, 23},          {&none_cell, TYPE_NONE},
    {&out_cell, 55},
};
constexpr size_t row_count = sizeof table / sizeof table[0];
constexpr size_t none_row = 8;

const row_info rows[row_count] = {
    {&bool_cell.value, 1, &bool_cell.flags},     {&time_cell.value, 8, &time_cell.flags},
    {&string_cell.value, 127, &string_cell.flags}, {&sint_cell.value, 1, &sint_cell.flags},
    {&uint_cell.value, 2, &uint_cell.flags},     {&dint_cell.value, 4, &dint_cell.flags},
    {&lint_cell.value, 8, &lint_cell.flags},     {&ref_target, 2, &ref_cell.flags},
    {&none_cell.value, 4, &none_cell.flags},     {&out_target, 1, &out_cell.flags},
};

constexpr uint8_t initial_byte = 0xA5;

// Every value to the initial pattern; the flags of the rows in `mask` retained.
void prepare_cells(uint16_t mask) {
    for (size_t i = 0; i < row_count; ++i) {
        std::memset(rows[i].real, initial_byte, rows[i].size);
        *rows[i].flags = (mask >> i) & 1 ? VAR_FLAG_RETAIN : 0;
    }
    std::memset(&ref_cell.forced, 0x5A, sizeof ref_cell.forced);
    std::memset(&out_cell.forced, 0x5A, sizeof out_cell.forced);
}

// ---- identifiers ----------------------------------------------------------------

struct identifier {
    const char *text;  // null: PLC_ID null
    std::vector<uint8_t> bytes;
};

char id_empty[] = "";
char id_mixed_case[] = "0a1B";
char id_odd[] = "ABC";
char id_long[] = "00112233445566778899AABBCCDDEEFF";
char id_not_hex[] = "zz12";
char id_one[] = "7f";
char id_max[] = "FFFFffff";

const identifier identifiers[8] = {
    {nullptr, {}},
    {id_empty, {}},
    {id_mixed_case, {0x0A, 0x1B}},
    {id_odd, {0xAB}},
    {id_long, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
    {id_not_hex, {0x00, 0x12}},
    {id_one, {0x7F}},
    {id_max, {0xFF, 0xFF, 0xFF, 0xFF}},
};

char *text_of(const identifier &id) { return const_cast<char *>(id.text); }

// ---- the oracle ---------------------------------------------------------------------

uint32_t crc32_bitwise(const uint8_t *data, size_t len) {
    uint32_t reg = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) {
        reg ^= data[i];
        for (int bit = 0; bit < 8; ++bit) reg = (reg >> 1) ^ (0xEDB88320u & (0u - (reg & 1u)));
    }
    return ~reg;
}

uint32_t le32(const uint8_t *p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Whether the store must accept `file` for identifier `id`. Files too short to
// hold their header and checksum are refused (the store's choice: four zero
// bytes have the residue as their CRC-32 but hold no header).
bool acceptable(const std::vector<uint8_t> &file, const std::vector<uint8_t> &id, uint32_t retain_bytes) {
    const size_t n = id.size();
    if (file.size() < 12 + n) return false;
    if (file.size() != 12 + n + le32(file.data()) && file.size() != 12 + n + retain_bytes) return false;
    if (crc32_bitwise(file.data(), file.size()) != 0x2144DF1Cu) return false;
    if (le32(file.data() + 4) != n) return false;
    return n == 0 || std::memcmp(file.data() + 8, id.data(), n) == 0;
}

// The repairs that let the fuzzer past the header and checksum tests.
void repair(std::vector<uint8_t> &file, const std::vector<uint8_t> &id, uint32_t retain_bytes, bool header,
            bool checksum) {
    if (header && file.size() >= 8 + id.size()) {
        // The recorded value count agrees with the file's length where it
        // can, so that the length test lets repaired files through.
        const size_t around = 12 + id.size();
        put_le32(file.data(), file.size() >= around ? static_cast<uint32_t>(file.size() - around) : retain_bytes);
        put_le32(file.data() + 4, static_cast<uint32_t>(id.size()));
        if (!id.empty()) std::memcpy(file.data() + 8, id.data(), id.size());
    }
    if (checksum && file.size() >= 4) put_le32(file.data() + file.size() - 4, crc32_bitwise(file.data(), file.size() - 4));
}

void write_file(const char *name, const std::vector<uint8_t> &bytes) {
    FILE *f = std::fopen(name, "wb");
    FUZZ_CHECK(f != nullptr, "cannot create %s", name);
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

std::vector<uint8_t> read_file(const char *name) {
    std::vector<uint8_t> bytes;
    FILE *f = std::fopen(name, "rb");
    if (!f) return bytes;
    int c;
    while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
    return bytes;
}

uint32_t warnings_logged() { return GetLogCount(LOG_WARNING); }

bool last_warning_is_retain_invalid() {
    char text[64] = {};
    uint32_t tick;
    int32_t sec, nsec;
    const uint32_t count = GetLogCount(LOG_WARNING);
    const uint32_t size = GetLogMessage(LOG_WARNING, count - 1, text, sizeof text, &tick, &sec, &nsec);
    return size == 38 && std::memcmp(text, "RETAIN memory invalid - defaults used", 38) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz::enter_private_workdir(argc, argv);
    plc::use_variable_table(table);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const uint8_t control = in.ConsumeIntegral<uint8_t>();
    const uint16_t mask = in.ConsumeIntegral<uint16_t>() & ((1u << row_count) - 1) & ~(1u << none_row);
    const size_t main_length = in.ConsumeIntegral<uint16_t>();
    const std::vector<uint8_t> rest = in.ConsumeRemainingBytes<uint8_t>();
    const size_t split = rest.empty() ? 0 : main_length % (rest.size() + 1);
    std::vector<uint8_t> main_file(rest.begin(), rest.begin() + static_cast<long>(split));
    std::vector<uint8_t> backup_file(rest.begin() + static_cast<long>(split), rest.end());

    const identifier &id = identifiers[control & 7];
    const bool main_present = control & 0x08;
    const bool backup_present = control & 0x10;
    uint32_t retain_bytes = 0;
    for (size_t i = 0; i < row_count; ++i)
        if ((mask >> i) & 1) retain_bytes += rows[i].size;
    repair(main_file, id.bytes, retain_bytes, control & 0x20, control & 0x40);
    repair(backup_file, id.bytes, retain_bytes, control & 0x80, control & 0x80);

    std::remove(rb_file);
    std::remove(rb_file_bckp);
    if (main_present) write_file(rb_file, main_file);
    if (backup_present) write_file(rb_file_bckp, backup_file);
    prepare_cells(mask);
    PLC_ID = text_of(id);

    // The start-up pass: size, header, check, recall, close.
    const uint32_t warnings_before = warnings_logged();
    __init_debug();
    const bool refused = warnings_logged() != warnings_before;
    FUZZ_CHECK(retain_buffer == nullptr, "a retain file is left open after the start-up pass");
    FUZZ_CHECK(retain_info.retain_size == retain_bytes, "retain size %u, expected %u", retain_info.retain_size,
               retain_bytes);
    FUZZ_CHECK(retain_info.hash_size == id.bytes.size() &&
                   (id.bytes.empty() || std::memcmp(retain_info.hash, id.bytes.data(), id.bytes.size()) == 0),
               "identifier bytes differ from the identifier text");

    const std::vector<uint8_t> *source = nullptr;
    if (retain_bytes != 0) {
        if (main_present && acceptable(main_file, id.bytes, retain_bytes))
            source = &main_file;
        else if (backup_present && acceptable(backup_file, id.bytes, retain_bytes))
            source = &backup_file;
    }
    const bool expect_refused = retain_bytes != 0 && source == nullptr;
    FUZZ_CHECK(refused == expect_refused, "file %s, expected %s (main %d/%zu bytes, backup %d/%zu bytes)",
               refused ? "refused" : "accepted", expect_refused ? "refused" : "accepted", main_present,
               main_file.size(), backup_present, backup_file.size());
    if (refused) FUZZ_CHECK(last_warning_is_retain_invalid(), "a refusal logs another text");

    // Values: the file's bytes where the value region holds them, else the
    // initial pattern. Flags bytes stay as they were.
    uint32_t offset = 0;
    for (size_t i = 0; i < row_count; ++i) {
        const auto *value = static_cast<const uint8_t *>(rows[i].real);
        const bool retained = (mask >> i) & 1;
        FUZZ_CHECK(*rows[i].flags == (retained ? VAR_FLAG_RETAIN : 0), "row %zu: flags byte changed", i);
        bool from_file = false;
        if (retained && source) {
            const size_t region = source->size() - 12 - id.bytes.size();
            from_file = offset + rows[i].size <= region;
        }
        for (uint32_t b = 0; b < rows[i].size; ++b) {
            const uint8_t want = from_file ? (*source)[8 + id.bytes.size() + offset + b] : initial_byte;
            FUZZ_CHECK(value[b] == want, "row %zu byte %u: %02x, expected %02x", i, b, value[b], want);
        }
        if (retained) offset += rows[i].size;
    }
    FUZZ_CHECK(ref_cell.forced == 0x5A5A && out_cell.forced == 0x5A, "a forced value was written by the recall");

    // One save, as the final cycle makes it, then the check of what it wrote.
    if (retain_bytes != 0) {
        PLC_shutdown = 1;
        __publish_debug();
        PLC_shutdown = 0;
        FUZZ_CHECK(retain_buffer == nullptr, "a retain file is left open after a save");
        const std::vector<uint8_t> saved = read_file(rb_file);
        const size_t n = id.bytes.size();
        FUZZ_CHECK(saved.size() == 12 + n + retain_bytes, "saved file of %zu bytes, expected %zu", saved.size(),
                   12 + n + retain_bytes);
        FUZZ_CHECK(acceptable(saved, id.bytes, retain_bytes), "the saved file fails its own check");
        FUZZ_CHECK(le32(saved.data()) == retain_bytes, "the saved file records another retain size");
        offset = 0;
        for (size_t i = 0; i < row_count; ++i) {
            if (!((mask >> i) & 1)) continue;
            FUZZ_CHECK(std::memcmp(saved.data() + 8 + n + offset, rows[i].real, rows[i].size) == 0,
                       "row %zu saved with other bytes than its value", i);
            offset += rows[i].size;
        }
        FUZZ_CHECK(CheckRetainFile(rb_file) == 1, "the store refuses the file it saved");
        std::fclose(retain_buffer);
        retain_buffer = nullptr;
    }
    CleanupRetain();
    PLC_ID = nullptr;
    return 0;
}
