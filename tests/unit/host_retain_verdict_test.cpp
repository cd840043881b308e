// What plc-host says a start restores from: each retain file judged as the
// library judges it (checksum over the whole file, then the identifier).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "retain_file.h"
#include "temp_workdir.h"

namespace {

void put32(std::vector<uint8_t> &b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A file as a save writes it: sizes, identifier bytes, values, CRC-32.
std::vector<uint8_t> retain_file(const std::vector<uint8_t> &id, const std::vector<uint8_t> &values) {
    std::vector<uint8_t> b;
    put32(b, static_cast<uint32_t>(values.size()));
    put32(b, static_cast<uint32_t>(id.size()));
    b.insert(b.end(), id.begin(), id.end());
    b.insert(b.end(), values.begin(), values.end());
    put32(b, host::crc32(b.data(), b.size()));
    return b;
}

TEST(HostRetainVerdict, EachFileIsJudgedAsTheLibraryJudgesIt) {
    plc_test::TempWorkdir dir;
    const std::vector<uint8_t> id{0x56, 0x45, 0x4C, 0x44, 0x52, 0x41}, values{1, 0, 1};
    auto good = retain_file(id, values);
    auto damaged = good;
    damaged[13] ^= 0x01;
    auto cut = good;
    cut.pop_back();
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;  // empty: no file
        bool usable;
        const char *reason;
    } cases[] = {
        {"missing", {}, false, "missing"},
        {"sound, same identifier", good, true, ""},
        {"a value bit flipped", damaged, false, "bad checksum"},
        {"cut by one byte", cut, false, "bad checksum"},
        {"saved under another identifier", retain_file({0x0A, 0x1B}, values), false, "another PLC identifier"},
        {"same length, other bytes", retain_file({0x56, 0x45, 0x4C, 0x44, 0x52, 0x42}, values), false,
         "another PLC identifier"},
    };
    for (const auto &c : cases) {
        const auto path = dir.path() / "f";
        std::filesystem::remove(path);
        if (!c.bytes.empty())
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char *>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
        auto v = host::judge_retain_file(path.string(), "56454C445241");
        EXPECT_EQ(v.usable, c.usable) << c.what;
        EXPECT_EQ(v.reason, c.reason) << c.what;
        EXPECT_EQ(host::retain_file_mtime_ms(path.string()).has_value(), !c.bytes.empty()) << c.what;
    }
}

}  // namespace
