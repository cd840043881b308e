// Any number of front ends follow the samples and the log: every subscriber
// gets every event, and after unsubscribe returns it is never called again,
// also when it leaves from inside its own callback or while a delivery runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "debug_session.h"
#include "host_static_api.h"
#include "log_reader.h"
#include "polling.h"
#include "sim_plc.h"
#include "subscribers.h"
#include "variable_names.h"

namespace {

using namespace std::chrono;

// What one subscriber saw, from the delivering thread.
struct Seen {
    std::mutex m;
    std::vector<uint32_t> items;
    void add(uint32_t v) {
        std::lock_guard lock(m);
        items.push_back(v);
    }
    std::vector<uint32_t> get() {
        std::lock_guard lock(m);
        return items;
    }
};

TEST(HostSubscribers, TwoSampleSubscribersGetEverySampleUntilOneLeaves) {
    plc_test::SimPlc plc;
    const host::PlcApi api = plc_test::static_api();
    host::DebugSession session(api);
    session.trace(*host::find_variable("FLIP"));
    session.apply_now();
    Seen a, b;
    session.subscribe([&](const host::Sample &s) { a.add(s.tick); });
    const uint64_t second = session.subscribe([&](const host::Sample &s) { b.add(s.tick); });
    session.start();
    auto run_until = [&](std::size_t n) {
        for (int i = 0; i < 400 && a.get().size() < n; ++i) {
            plc.cycles(1);
            std::this_thread::sleep_for(milliseconds(2));
        }
    };
    run_until(4);
    ASSERT_TRUE(session.unsubscribe(second));
    const auto b_at_leave = b.get();
    const std::size_t a_at_leave = a.get().size();
    run_until(a_at_leave + 4);
    session.begin_stop();
    plc.stop();
    session.join();

    const auto all = a.get();
    ASSERT_GE(all.size(), a_at_leave + 4);
    EXPECT_EQ(all.size(), session.samples()) << "the first subscriber got every sample";
    ASSERT_GE(b_at_leave.size(), 4u);
    EXPECT_EQ(std::vector<uint32_t>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(b_at_leave.size())),
              b_at_leave)
        << "both got the same samples, in the same order";
    EXPECT_EQ(b.get(), b_at_leave) << "called after unsubscribe returned";
    EXPECT_FALSE(session.unsubscribe(second));
}

TEST(HostSubscribers, TwoLogSubscribersGetEveryMessageUntilOneLeaves) {
    plc_test::SimPlc plc;
    const host::PlcApi api = plc_test::static_api();
    host::LogReader reader(api);
    Seen a, b;
    reader.subscribe([&](const host::LogEntry &e) {
        if (e.level == LOG_DEBUG) a.add(e.number);
    });
    const uint64_t second = reader.subscribe([&](const host::LogEntry &e) {
        if (e.level == LOG_DEBUG) b.add(e.number);
    });
    reader.start();
    auto log = [](int i) {
        std::string text = "message " + std::to_string(i);
        ASSERT_EQ(LogMessage(LOG_DEBUG, text.data(), static_cast<uint32_t>(text.size())), 1);
    };
    for (int i = 0; i < 5; ++i) log(i);
    ASSERT_TRUE(plc_test::eventually([&] { return a.get().size() == 5; }, seconds(10)));
    ASSERT_TRUE(plc_test::eventually([&] { return b.get().size() == 5; }, seconds(10)));
    ASSERT_TRUE(reader.unsubscribe(second));
    for (int i = 5; i < 10; ++i) log(i);
    reader.stop();  // reads everything logged before it returns

    const std::vector<uint32_t> first_five{0, 1, 2, 3, 4};
    EXPECT_EQ(a.get(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(b.get(), first_five);
}

TEST(HostSubscribers, LeavingFromInsideACallbackOrDuringADeliveryEndsAtOnce) {
    host::Subscribers<int> list;
    std::vector<int> order;
    uint64_t self = 0, other = 0;
    self = list.add([&](const int &v) {
        order.push_back(10 + v);
        list.remove(self);   // itself, during the delivery
        list.remove(other);  // and the one after it, not yet called
    });
    other = list.add([&](const int &v) { order.push_back(20 + v); });
    list.add([&](const int &v) { order.push_back(30 + v); });
    list.deliver(1);
    list.deliver(2);
    EXPECT_EQ(order, (std::vector<int>{11, 31, 32}));

    // From another thread while deliveries run: once remove returns, the
    // callback never runs again.
    std::atomic<bool> left{false}, called_after{false}, stop{false};
    const uint64_t busy = list.add([&](const int &) {
        if (left.load()) called_after = true;
        std::this_thread::sleep_for(microseconds(50));
    });
    std::thread deliverer([&] {
        while (!stop.load()) list.deliver(0);
    });
    std::this_thread::sleep_for(milliseconds(5));
    ASSERT_TRUE(list.remove(busy));
    left = true;
    std::this_thread::sleep_for(milliseconds(5));
    stop = true;
    deliverer.join();
    EXPECT_FALSE(called_after.load());
}

}  // namespace
