// Where a save's bytes land: Retain puts each value at header_offset +
// offset whatever order the calls come in, and the checksum goes after the
// furthest byte written: calls out of order, with a gap, or back over earlier
// bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "platform/sim.h"
#include "plc_veldra.h"
#include "retain_store.h"
#include "sim_plc.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes read_all(const char *path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

struct Write {
    uint32_t offset;
    bytes value;
};

struct Case {
    const char *what;
    std::vector<Write> writes;
    bytes values;  // the file's value region afterwards
};

TEST(RetainWritePositions, EveryValueLandsAtItsOffsetAndTheChecksumAfterTheFurthestByte) {
    const Case cases[] = {
        {"ascending, no gap", {{0, {1}}, {1, {2}}, {2, {3}}}, {1, 2, 3}},
        {"descending", {{2, {3}}, {1, {2}}, {0, {1}}}, {1, 2, 3}},
        {"back over an earlier byte", {{0, {1, 9}}, {1, {2}}, {2, {3}}}, {1, 2, 3}},
        {"a gap left as zeros", {{0, {1}}, {3, {4}}}, {1, 0, 0, 4}},
        {"the last write short of the end", {{0, {1, 2, 3, 4}}, {1, {7}}}, {1, 7, 3, 4}},
    };
    constexpr int64_t start_ms = 1'700'000'000'000;
    plc_test::SimPlc plc(start_ms);  // no cycle runs: this thread alone drives the store
    int64_t clock_ms = start_ms;
    for (const Case &c : cases) {
        clock_ms += 2000;  // a save is due
        plc::sim::set_wall_clock(clock_ms / 1000, static_cast<int32_t>(clock_ms % 1000));
        InValidateRetainBuffer();
        ASSERT_TRUE(plc::retain::save_under_way()) << c.what;
        uint32_t crc = retain_info.header_crc;
        for (const Write &w : c.writes) {
            bytes v = w.value;
            Retain(w.offset, static_cast<uint32_t>(v.size()), v.data());
            crc = GenerateCRC32Sum(v.data(), static_cast<uint32_t>(v.size()), crc);
        }
        ValidateRetainBuffer();
        plc::retain::wait_saved();
        const bytes file = read_all(rb_file);
        const size_t header = retain_info.header_offset;
        ASSERT_EQ(file.size(), header + c.values.size() + 4) << c.what;
        EXPECT_EQ(bytes(file.begin() + static_cast<long>(header), file.end() - 4), c.values) << c.what;
        // The checksum runs over the values in call order, as Retain met them.
        const bytes tail(file.end() - 4, file.end());
        EXPECT_EQ(tail, (bytes{uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)})) << c.what;
    }
}

}  // namespace
