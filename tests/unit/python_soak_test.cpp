// The Python exchange under load, on the sim PLC: a driver thread runs cycles
// back to back, a PYTHON_POLL and a PYTHON_GEAR share the one request slot,
// the host's Python thread answers with an echo, and a second host thread
// takes python_sem now and then, so that some cycles find the lock busy.
// Every command carries the cycle it was set in, so every answer is unique.
//
// Checks: every request the host received is a command some block issued
// and names that block; every answer a block collected is the echo of a
// request the host received for it, in order, each once; no request is left
// unanswered beyond the one in flight at the stop; both blocks are served;
// the stop releases the Python thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim.h"
#include "plc_veldra.h"
#include "py_ext.h"
#include "python_blocks.h"
#include "sim_plc.h"

namespace {

using namespace std::chrono;

PYTHON_POLL poll_block;
PYTHON_GEAR gear_block;
uint32_t cycle_number = 0;  // PLC thread only
std::vector<std::string> poll_answers, gear_answers;  // PLC thread, read after the stop

iec::STRING make_string(const std::string &s) {
    iec::STRING out{};
    out.len = static_cast<int8_t>(s.size());
    std::memcpy(out.body, s.data(), s.size());
    return out;
}
std::string text_of(const iec::STRING &s) { return std::string(s.body, static_cast<size_t>(s.len < 0 ? 0 : s.len)); }

// Runs on the PLC thread inside each cycle, where the program's blocks would.
void run_blocks() {
    ++cycle_number;
    iec::store(poll_block.COMMAND.value, make_string("poll " + std::to_string(cycle_number)));
    // Each answer is unique, so a collection shows as a change of ANSWER
    // (DONE stays TRUE through cycles that miss the lock).
    const std::string poll_before = text_of(iec::read(poll_block.ANSWER));
    PYTHON_POLL_body__(&poll_block);
    const std::string poll_after = text_of(iec::read(poll_block.ANSWER));
    if (poll_after != poll_before) poll_answers.push_back(poll_after);
    iec::store(gear_block.COMMAND.value, make_string("gear " + std::to_string(cycle_number)));
    const std::string before = text_of(iec::read(gear_block.ANSWER));
    PYTHON_GEAR_body__(&gear_block);
    const std::string after = text_of(iec::read(gear_block.ANSWER));
    if (after != before) gear_answers.push_back(after);
}

TEST(PythonSoak, EveryRequestIsAnsweredOnceInOrderWhileCyclesAndLockHoldersRace) {
    cycle_number = 0;
    poll_answers.clear();
    gear_answers.clear();
    PYTHON_POLL_init__(&poll_block, 0);
    PYTHON_GEAR_init__(&gear_block, 0);
    iec::store(poll_block.EXECUTE.value, iec::BOOL{1});
    iec::store(gear_block.EXECUTE.value, iec::BOOL{1});
    iec::store(gear_block.PERIOD.value, iec::UINT{3});
    plc::testing::set_python_cycle_hook(run_blocks);

    plc_test::SimPlc plc;
    std::mutex mutex;
    std::map<void *, std::vector<std::string>> taken;  // per block identity, in order
    std::atomic<bool> host_done{false};
    std::thread host([&] {
        std::string answer;
        const char *give = nullptr;
        for (;;) {
            void *id = nullptr;
            char *request = PythonIterator(const_cast<char *>(give), &id);
            if (!request) break;
            {
                std::lock_guard lock(mutex);
                taken[id].push_back(request);
            }
            answer = std::string("echo ") + request;
            give = answer.c_str();
        }
        host_done.store(true);
    });
    std::atomic<bool> stopping{false};
    std::thread lock_holder([&] {
        while (!stopping.load()) {
            LockPython();
            std::this_thread::sleep_for(microseconds(50));
            UnLockPython();
            std::this_thread::sleep_for(microseconds(300));
        }
    });

    constexpr int cycles = 3000;
    plc.cycles(cycles, 20);
    stopping.store(true);
    lock_holder.join();
    plc.stop();
    const auto deadline = steady_clock::now() + seconds(20);
    while (!host_done.load() && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
    ASSERT_TRUE(host_done.load()) << "stopPLC left the Python thread waiting";
    host.join();
    plc::testing::set_python_cycle_hook(nullptr);

    auto check = [&](void *id, const std::vector<std::string> &answers, const char *prefix) {
        const std::vector<std::string> &requests = taken[id];
        ASSERT_GT(answers.size(), 10u) << prefix << " was hardly served";
        // The last request may still be in flight at the stop.
        EXPECT_LE(requests.size() - answers.size(), 1u) << prefix << ": requests left unanswered";
        ASSERT_LE(answers.size(), requests.size()) << prefix << ": answers without requests";
        int last_cycle = 0;
        for (size_t i = 0; i < answers.size(); ++i) {
            ASSERT_EQ(answers[i], "echo " + requests[i]) << prefix << " answer " << i;
            ASSERT_EQ(requests[i].rfind(prefix, 0), 0u) << "a request of another block: " << requests[i];
            const int c = std::stoi(requests[i].substr(std::strlen(prefix) + 1));
            EXPECT_GT(c, last_cycle) << prefix << ": requests out of order";
            last_cycle = c;
        }
    };
    check(&poll_block, poll_answers, "poll");
    check(&gear_block.EVALUATOR, gear_answers, "gear");
    EXPECT_EQ(taken.size(), 2u) << "requests from an unknown block";
    std::printf("python soak: %d cycles, %zu + %zu requests, %zu + %zu answers collected\n", cycles,
                taken[&poll_block].size(), taken[&gear_block.EVALUATOR].size(), poll_answers.size(),
                gear_answers.size());
}

}  // namespace
