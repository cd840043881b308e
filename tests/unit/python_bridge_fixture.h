// python_bridge_fixture.h - Python blocks run by the real PLC thread on the
// sim clock, and a host thread answering them through PythonIterator.
//
//   PythonBridge bridge;                 // started PLC, blocks run each cycle
//   bridge.run_each_cycle(&block);       // PYTHON_EVAL / POLL / GEAR body
//   bridge.cycle();                      // one cycle, then the host settles
//
// Determinism. A cycle that tries python_sem while the host thread holds it
// skips the exchange, so the fixture never lets the two meet: after every
// cycle and every release of an answer it waits (bounded) until the host
// has done what it can and holds no lock. The host thread starts at the
// first cycle that queues a request; its first call then finds that request
// without waiting, and no cycle runs while it looks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/sim.h"
#include "plc_veldra.h"
#include "py_ext.h"
#include "python_blocks.h"
#include "runtime.h"
#include "sim_plc.h"

namespace python_test {

// ---- cells -------------------------------------------------------------------------

inline iec::STRING str(const std::string &s) {
    iec::STRING out{};
    out.len = static_cast<int8_t>(s.size() < STR_MAX_LEN ? s.size() : STR_MAX_LEN);
    std::memcpy(out.body, s.data(), static_cast<size_t>(out.len));
    return out;
}
inline std::string text(const iec::Cell<iec::STRING> &c) {
    const iec::STRING s = iec::read(c);
    return std::string(s.body, static_cast<size_t>(s.len < 0 ? 0 : s.len));
}
template <class T, class V>
    requires(!std::is_same_v<T, iec::STRING>)
inline void set(iec::Cell<T> &c, const V &v) {
    iec::store(c.value, static_cast<T>(v));
}
inline void set(iec::Cell<iec::STRING> &c, const iec::STRING &s) { iec::store(c.value, s); }
inline void set(iec::Cell<iec::STRING> &c, const std::string &s) { iec::store(c.value, str(s)); }
inline void set(iec::Cell<iec::STRING> &c, const char *s) { iec::store(c.value, str(s)); }
template <class T, class V>
inline void force(iec::Cell<T> &c, const V &v) {
    set(c, v);
    iec::store(c.flags, static_cast<uint8_t>(iec::flags(c) | VAR_FLAG_FORCE));
}

inline std::string echo(const std::string &request) { return "echo " + request; }

// ---- the host's Python thread -----------------------------------------------------------

struct Request {
    std::string text;
    void *id;
};

// Loops in PythonIterator until it returns null. Each request is recorded;
// with hold() the answer to request k is given only after k release()s.
class PythonHost {
public:
    using Evaluator = std::function<std::optional<std::string>(const std::string &)>;

    explicit PythonHost(Evaluator evaluate = [](const std::string &r) { return std::optional(echo(r)); })
        : evaluate_(std::move(evaluate)) {}
    ~PythonHost() { join(); }

    void start(const char *first_answer = nullptr) {
        first_answer_ = first_answer ? std::optional<std::string>(first_answer) : std::nullopt;
        thread_ = std::thread([this] { loop(); });
    }
    bool started() const { return thread_.joinable(); }
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        ++released_;
        cond_.notify_all();
    }
    // Requests taken but held back from an answer.
    int held_back() {
        std::lock_guard lock(mutex_);
        int n = static_cast<int>(requests_.size()) - released_;
        return held_ && n > 0 ? n : 0;
    }
    std::vector<Request> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    bool finished() {
        std::lock_guard lock(mutex_);
        return finished_;
    }
    bool wait_finished() {
        std::unique_lock lock(mutex_);
        return cond_.wait_for(lock, std::chrono::seconds(10), [this] { return finished_; });
    }
    // Call only once the PLC has stopped (PythonIterator then returns null).
    void join() {
        {
            std::lock_guard lock(mutex_);
            quitting_ = true;
            cond_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

private:
    void loop() {
        std::optional<std::string> answer = first_answer_;
        for (;;) {
            void *id = nullptr;
            char *request = PythonIterator(answer ? answer->data() : nullptr, &id);
            if (!request) break;
            const std::string req(request);
            size_t k;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back({req, id});
                k = requests_.size();
                cond_.notify_all();
            }
            {
                std::unique_lock lock(mutex_);
                cond_.wait_for(lock, std::chrono::seconds(10),
                               [&] { return !held_ || released_ >= static_cast<int>(k) || quitting_; });
            }
            answer = evaluate_(req);
        }
        std::lock_guard lock(mutex_);
        finished_ = true;
        cond_.notify_all();
    }

    Evaluator evaluate_;
    std::optional<std::string> first_answer_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<Request> requests_;
    bool held_ = false;
    int released_ = 0;
    bool quitting_ = false;
    bool finished_ = false;
};

// ---- the blocks of the cycle ---------------------------------------------------------------

// Run by the PLC thread in every cycle; changed only between cycles.
inline std::vector<std::function<void()>> &cycle_blocks() {
    static std::vector<std::function<void()>> blocks;
    return blocks;
}
inline void run_cycle_blocks() {
    for (auto &run : cycle_blocks()) run();
}

// Bounded poll: true once `done` holds.
template <class F>
bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

class PythonBridge {
public:
    explicit PythonBridge(PythonHost::Evaluator evaluate = nullptr)
        : host(evaluate ? std::move(evaluate)
                        : PythonHost::Evaluator([](const std::string &r) { return std::optional(echo(r)); })) {
        cycle_blocks().clear();
        plc::testing::set_python_cycle_hook(run_cycle_blocks);
    }
    ~PythonBridge() {
        plc.stop();
        host.join();
        plc::testing::set_python_cycle_hook(nullptr);
        cycle_blocks().clear();
    }

    void run_each_cycle(PYTHON_EVAL *b) {
        PYTHON_EVAL_init__(b, 0);
        tracked_.push_back(b);
        cycle_blocks().push_back([b] { PYTHON_EVAL_body__(b); });
    }
    void run_each_cycle(PYTHON_POLL *b) {
        PYTHON_POLL_init__(b, 0);
        tracked_.push_back(b);
        cycle_blocks().push_back([b] { PYTHON_POLL_body__(b); });
    }
    void run_each_cycle(PYTHON_GEAR *b) {
        PYTHON_GEAR_init__(b, 0);
        tracked_.push_back(&b->EVALUATOR);
        cycle_blocks().push_back([b] { PYTHON_GEAR_body__(b); });
    }
    // A block its container executes only in every k-th cycle, from the first.
    void run_every(int k, PYTHON_POLL *b) {
        PYTHON_POLL_init__(b, 0);
        tracked_.push_back(b);
        cycle_blocks().push_back([b, k, n = 0]() mutable {
            if (n++ % k == 0) PYTHON_POLL_body__(b);
        });
    }
    // Stop executing the last block added (its container skips it).
    void drop_last_block() { cycle_blocks().pop_back(); }

    // The test thread stands for a host that holds python_sem.
    void lock_python() {
        LockPython();
        test_holds_lock_ = true;
    }
    void unlock_python() {
        test_holds_lock_ = false;
        UnLockPython();
    }

    // One cycle of the PLC thread; then the host takes and answers what it
    // can (see the note at the top).
    void cycle() {
        plc::sim::cycle(20);
        if (!host.started() && !test_holds_lock_ && count_in(EVAL_QUEUED) > 0) {
            // Any pending wake-up belongs to the request in the slot, which
            // the host's first call finds without waiting.
            plc::platform::gate_try_take(plc::gate_of(python_wait_sem));
            host.start(first_answer_);
        }
        settle();
    }
    void cycles(int n) {
        for (int i = 0; i < n; ++i) cycle();
    }
    void release_answer() {
        host.release();
        settle();
    }
    void first_answer(const char *answer) { first_answer_ = answer; }

    // REQUEST_STATE read as the exchange sees it, under python_sem.
    iec::DINT state_of(const PYTHON_EVAL *b) {
        if (test_holds_lock_) return iec::read(b->REQUEST_STATE);
        LockPython();
        iec::DINT s = iec::read(b->REQUEST_STATE);
        UnLockPython();
        return s;
    }

    plc_test::SimPlc plc;
    PythonHost host;

private:
    int count_in(iec::DINT state) {
        int n = 0;
        for (const PYTHON_EVAL *b : tracked_) n += state_of(b) == state ? 1 : 0;
        return n;
    }
    void settle() {
        if (!host.started() || test_holds_lock_) return;
        bool settled = eventually([&] { return count_in(EVAL_QUEUED) == 0 && count_in(EVAL_TAKEN) == host.held_back(); });
        EXPECT_TRUE(settled) << "the host did not take or answer a request";
    }

    std::vector<PYTHON_EVAL *> tracked_;
    bool test_holds_lock_ = false;
    const char *first_answer_ = nullptr;
};

}  // namespace python_test
