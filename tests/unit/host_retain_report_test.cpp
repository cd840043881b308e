// plc-host's report, before the start, of where the retained values will come
// from: the main file, the backup (and why not the main file), or defaults.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "retain_file.h"
#include "retain_report.h"
#include "temp_workdir.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

void put32(bytes &b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A sound file of this application: three retained BOOLs, identifier `id`.
bytes retain_file(const bytes &id, const bytes &values = {1, 0, 1}) {
    bytes b;
    put32(b, static_cast<uint32_t>(values.size()));
    put32(b, static_cast<uint32_t>(id.size()));
    b.insert(b.end(), id.begin(), id.end());
    b.insert(b.end(), values.begin(), values.end());
    put32(b, host::crc32(b.data(), b.size()));
    return b;
}

void write(const fs::path &p, const bytes &b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), static_cast<long>(b.size()));
}

const std::string plc_id = "0A1B";
const bytes id{0x0A, 0x1B};

enum class make { sound, missing, bad_checksum, other_id, truncated, longer, directory };

void make_file(const fs::path &p, make m) {
    bytes b = retain_file(id);
    switch (m) {
        case make::sound: break;
        case make::missing: return;
        case make::bad_checksum: b[9] ^= 1; break;
        case make::other_id: b = retain_file({0x0A, 0x1C}); break;
        case make::truncated: b.resize(b.size() - 2); break;
        case make::longer: b.push_back(0); break;
        case make::directory: fs::create_directory(p); return;
    }
    write(p, b);
}

struct Case {
    const char *what;
    make main, backup;
    const char *source;
    const char *line;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.what; }

class HostRetainReport : public ::testing::TestWithParam<Case> {};

TEST_P(HostRetainReport, SaysWhichFileTheValuesWillComeFromAndWhy) {
    const Case &c = GetParam();
    plc_test::TempWorkdir dir;
    make_file("retain_buffer_file", c.main);
    make_file("retain_buffer_file.bak", c.backup);
    const host::RetainStartReport r = host::judge_retain_files(dir.path().string(), plc_id);
    EXPECT_EQ(r.source, c.source);
    EXPECT_EQ(r.line(), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostRetainReport,
    ::testing::Values(
        Case{"main", make::sound, make::bad_checksum, "main", "retain: values from retain_buffer_file"},
        Case{"backup, main missing", make::missing, make::sound, "backup",
             "retain: values from retain_buffer_file.bak (retain_buffer_file: missing)"},
        Case{"backup, main bad checksum", make::bad_checksum, make::sound, "backup",
             "retain: values from retain_buffer_file.bak (retain_buffer_file: bad checksum)"},
        Case{"backup, main other identifier", make::other_id, make::sound, "backup",
             "retain: values from retain_buffer_file.bak (retain_buffer_file: other identifier)"},
        Case{"backup, main truncated", make::truncated, make::sound, "backup",
             "retain: values from retain_buffer_file.bak (retain_buffer_file: truncated (15 bytes, 17 expected))"},
        Case{"backup, main too long", make::longer, make::sound, "backup",
             "retain: values from retain_buffer_file.bak (retain_buffer_file: wrong size (18 bytes, 17 expected))"},
        Case{"backup, main a directory", make::directory, make::sound, "backup",
             "retain: values from retain_buffer_file.bak (retain_buffer_file: not a regular file)"},
        Case{"none", make::missing, make::missing, "none",
             "retain: no usable retain file, defaults used (retain_buffer_file: missing; retain_buffer_file.bak: "
             "missing)"},
        Case{"none, both refused", make::bad_checksum, make::other_id, "none",
             "retain: no usable retain file, defaults used (retain_buffer_file: bad checksum; "
             "retain_buffer_file.bak: other identifier)"}),
    [](const auto &info) {
        std::string out;
        for (char ch : std::string(info.param.what))
            if (std::isalnum(static_cast<unsigned char>(ch))) out += ch;
        return out;
    });

// The identifier bytes are read as the library reads them: "%02X" from each
// pair on, so a blank before a digit is skipped (" 1AB" gives 1A AB).
TEST(HostRetainReportIdentifier, IsReadAsTheLibraryReadsIt) {
    plc_test::TempWorkdir dir;
    write("retain_buffer_file", retain_file({0x1A, 0xAB}));
    EXPECT_TRUE(host::judge_retain_file("retain_buffer_file", " 1AB").usable);
    EXPECT_FALSE(host::judge_retain_file("retain_buffer_file", "011A").usable);
}

// An identifier of the same length whose last byte differs, and the file's
// time (the last save, for the status) only while the file is there.
TEST(HostRetainReportIdentifier, AnIdentifierOneByteOffIsAnotherOne) {
    plc_test::TempWorkdir dir;
    write("retain_buffer_file", retain_file({0x0A, 0x1C}));
    EXPECT_EQ(host::judge_retain_file("retain_buffer_file", plc_id).reason, "other identifier");
    EXPECT_TRUE(host::retain_file_mtime_ms("retain_buffer_file").has_value());
    fs::remove("retain_buffer_file");
    EXPECT_FALSE(host::retain_file_mtime_ms("retain_buffer_file").has_value());
}

}  // namespace
