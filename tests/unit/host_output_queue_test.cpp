// The output queue on a pipe nobody reads: pushes never wait, what does not
// fit is dropped in whole pushes, the rest comes in order, drops are told
// only once the reader has caught up, and a stuck output holds up a drain once.
#include <gtest/gtest.h>

#if !defined(_WIN32)  // pipes of a settable size

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "output_queue.h"

namespace {

using namespace std::chrono;

// A pipe of one page, read on demand into `got`.
class SmallPipe {
public:
    SmallPipe() {
        if (pipe(fds_) == 0) fcntl(fds_[1], F_SETPIPE_SZ, 4096);
    }
    ~SmallPipe() {
        stop_reading();
        close(fds_[0]);
        close(fds_[1]);
    }
    int write_end() const { return fds_[1]; }
    void start_reading() {
        fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        reader_ = std::thread([this] {
            char buf[4096];
            for (;;) {
                const bool last = stop_;  // once asked to stop: what the pipe holds, then end
                const ssize_t n = read(fds_[0], buf, sizeof buf);
                if (n > 0) got.append(buf, static_cast<std::size_t>(n));
                else if (last) return;
                else std::this_thread::sleep_for(milliseconds(1));
            }
        });
    }
    void stop_reading() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
    }
    std::string got;  // the reader's; read after stop_reading()

private:
    int fds_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

std::string chunk(int n) {
    char text[64];
    std::snprintf(text, sizeof text, "%06d........................................\n", n);
    return text;
}

TEST(OutputQueue, DropsWholePushesKeepsOrderAndTellsDropsOnceCaughtUp) {
    SmallPipe pipe;
    host::OutputQueue queue(1024, false);
    constexpr int pushes = 400;  // some 20 KB: far more than the pipe and the queue hold
    for (int i = 0; i < pushes; ++i) queue.push(pipe.write_end(), chunk(i));
    EXPECT_FALSE(queue.idle());
    EXPECT_EQ(queue.take_dropped(), 0u) << "drops told while the output is still behind";

    pipe.start_reading();
    queue.drain(30000);
    EXPECT_TRUE(queue.idle());
    const uint64_t dropped = queue.take_dropped();
    EXPECT_EQ(queue.take_dropped(), 0u) << "drops told twice";
    pipe.stop_reading();

    const std::size_t size = chunk(0).size();
    ASSERT_EQ(pipe.got.size() % size, 0u) << "a push written in part";
    const uint64_t written = pipe.got.size() / size;
    EXPECT_EQ(written + dropped, static_cast<uint64_t>(pushes));
    EXPECT_GT(dropped, 0u);
    int last = -1;
    for (std::size_t at = 0; at < pipe.got.size(); at += size) {
        const int n = std::atoi(pipe.got.c_str() + at);
        EXPECT_GT(n, last) << "out of order at byte " << at;
        EXPECT_EQ(pipe.got.substr(at, size), chunk(n));
        last = n;
    }
}

TEST(OutputQueue, AStuckOutputHoldsUpOneDrainNotEvery) {
    SmallPipe pipe;
    host::OutputQueue queue(1 << 16, false);
    for (int i = 0; i < 200; ++i) queue.push(pipe.write_end(), chunk(i));
    queue.drain(50);  // gives up: nobody reads
    EXPECT_FALSE(queue.idle());
    // Still stuck: the next drain does not wait its whole limit again (a
    // hang-sized bound only tells whether it waited at all).
    auto again = std::async(std::launch::async, [&] { queue.drain(600000); });
    EXPECT_EQ(again.wait_for(seconds(60)), std::future_status::ready);
    pipe.start_reading();  // lets the writer finish before the queue goes
    if (again.valid()) again.wait();
    // Once the writer gets on, a drain waits for it again.
    const auto deadline = steady_clock::now() + seconds(30);
    while (!queue.idle() && steady_clock::now() < deadline) {
        queue.drain(30000);
        std::this_thread::sleep_for(milliseconds(1));
    }
    EXPECT_TRUE(queue.idle());
}

}  // namespace

#endif
