// Power cuts during retain saves, without root: the sim backend records every
// file call of a run of saves (one of them failing on a full disk), and the
// test replays every prefix of that record as a power cut would leave the
// disk. A cut keeps a file's bytes only as far as its last sync, and the
// directory entries as of the last directory sync plus any prefix of the
// renames and creations after it (a journal commits them in order). At every
// cut, in every such state, the next start must restore the last or the
// previous completed save, or the one under way; never nothing once a save
// has completed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/sim.h"
#include "plc_veldra.h"
#include "retain_store.h"
#include "retain_test_files.h"
#include "sim_plc.h"

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;
using plc::platform::file_op;

namespace {

constexpr int64_t start_ms = 1'700'000'000'000;

bytes values_of_save(int i) { return {static_cast<uint8_t>(i), static_cast<uint8_t>(i * 3), 0x5A}; }

// The disk as a power cut leaves it: files by inode, each with the bytes
// written so far and the bytes known to be on the disk.
struct Disk {
    struct Inode {
        bytes cached, durable;
    };
    std::vector<Inode> inodes;
    std::map<std::string, size_t> names;  // the directory now

    void apply(const plc::sim::file_call &c, bool metadata_only) {
        switch (c.op) {
            case file_op::create:
                if (auto it = names.find(c.path); it != names.end()) {
                    // Truncated in place: its old bytes may be gone at once.
                    if (!metadata_only) inodes[it->second] = Inode{};
                } else {
                    inodes.push_back(Inode{});
                    names[c.path] = inodes.size() - 1;
                }
                break;
            case file_op::replace: {
                std::string to(c.data.begin(), c.data.end() - 1);
                names[to] = names.at(c.path);
                names.erase(c.path);
                break;
            }
            case file_op::write:
                if (!metadata_only) {
                    bytes &b = inodes[names.at(c.path)].cached;
                    b.insert(b.end(), c.data.begin(), c.data.end());
                }
                break;
            case file_op::sync:
                if (!metadata_only) inodes[names.at(c.path)].durable = inodes[names.at(c.path)].cached;
                break;
            default:
                break;
        }
    }
};

// The directory after the first `upto` calls, its entries only.
std::map<std::string, size_t> names_after(const std::vector<plc::sim::file_call> &calls, size_t upto) {
    Disk d;
    for (size_t i = 0; i < upto; ++i) d.apply(calls[i], true);
    // Inode numbers agree with the full replay: both count creations alike.
    return d.names;
}

struct SaveMark {
    int save;
    size_t first_call, end_call;  // calls [first, end) are this save's
    bool completed;
};

TEST(RetainPowerCut, EveryCutRestoresTheLastOrPreviousCompletedSave) {
    std::vector<plc::sim::file_call> calls;
    std::vector<SaveMark> marks;
    {
        plc_test::SimPlc plc(start_ms);  // the writer thread runs; no cycle does
        ASSERT_EQ(retain_info.retain_size, 3u);
        plc::sim::record_file_calls(true);
        int64_t clock_ms = start_ms;
        for (int i = 1; i <= 5; ++i) {
            clock_ms += 2000;
            plc::sim::set_wall_clock(clock_ms / 1000, static_cast<int32_t>(clock_ms % 1000));
            // Save 3 meets a full disk: it fails and must not cost the backup.
            if (i == 3) plc::sim::fail_file_calls(file_op::write, ENOSPC);
            const size_t first = plc::sim::file_calls().size();
            InValidateRetainBuffer();
            bytes v = values_of_save(i);
            Retain(0, 3, v.data());
            ValidateRetainBuffer();
            plc::retain::wait_saved();
            plc::sim::fail_file_calls(file_op::write, 0);
            marks.push_back({i, first, plc::sim::file_calls().size(), i != 3});
        }
        calls = plc::sim::file_calls();
        plc::sim::record_file_calls(false);
        plc.stop();
    }
    ASSERT_GT(calls.size(), 20u);

    int states = 0;
    for (size_t cut = 0; cut <= calls.size(); ++cut) {
        // Completed saves so far, and the one under way at the cut.
        std::vector<int> completed;
        std::optional<int> under_way;
        for (const SaveMark &m : marks) {
            if (m.completed && m.end_call <= cut) completed.push_back(m.save);
            if (m.first_call < cut && cut < m.end_call) under_way = m.save;
        }
        std::set<std::optional<bytes>> allowed;
        if (completed.empty()) allowed.insert(std::nullopt);
        if (!completed.empty()) allowed.insert(values_of_save(completed.back()));
        if (completed.size() >= 2) allowed.insert(values_of_save(completed[completed.size() - 2]));
        if (under_way) allowed.insert(values_of_save(*under_way));

        Disk disk;
        size_t last_directory_sync = 0;
        for (size_t i = 0; i < cut; ++i) {
            disk.apply(calls[i], false);
            if (calls[i].op == file_op::sync_directory) last_directory_sync = i + 1;
        }
        for (size_t entries = last_directory_sync; entries <= cut; ++entries) {
            plc_test::TempWorkdir dir;
            for (const auto &[name, inode] : names_after(calls, entries)) {
                std::ofstream out(name, std::ios::binary);
                const bytes &b = disk.inodes[inode].durable;
                out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
            }
            const std::optional<bytes> got = plc_test::restore_from_workdir();
            ++states;
            EXPECT_TRUE(allowed.count(got))
                << "cut after call " << cut << " of " << calls.size() << ", entries of " << entries
                << " calls: restored " << (got ? std::to_string((*got)[0]) : std::string("nothing"));
        }
    }
    EXPECT_GT(states, static_cast<int>(calls.size()));
}

}  // namespace
