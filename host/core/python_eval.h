// python_eval.h - the host's Python thread: answers the requests of the
// library's Python blocks with an embedded CPython.
//
// The thread runs the exchange loop: PythonIterator(nullptr) returns the
// first request; each later call hands over the answer to the previous one
// and returns the next; a null return means the library is stopping, and
// the loop ends. Every request is evaluated in one namespace that lives as
// long as the thread: an expression answers with str() of its value, a
// statement with "", an exception with its one-line text ("ZeroDivisionError:
// division by zero"). The interpreter is started, used and finalised on this
// thread only.
//
// Time limit. The texts come from the application, so one may never end.
// Each evaluation has a limit (default 5 s): at the limit a watchdog thread
// raises TimeoutError in the Python thread (PyThreadState_SetAsyncExc, taken
// at the next bytecode, again every 100 ms while the evaluation goes on), and
// the request is answered as failed. An evaluation held in C (a blocking
// call) cannot be interrupted: join() then waits no longer than the limit
// and abandons the thread, which never calls the library again (it checks,
// under the state's lock, before every PythonIterator call) and ends with
// its evaluation. While an abandoned thread still holds the interpreter, a
// new start answers every request with an error instead of evaluating.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <mutex>
#include <thread>

namespace host {

using PythonIteratorFn = char *(*)(char *answer, void **block_id);

inline constexpr std::chrono::milliseconds default_python_time_limit{5000};

class PythonEvaluator {
public:
    ~PythonEvaluator() { join(); }

    // Starts the thread; call only after startPLC has returned 0. `limit`:
    // the time one evaluation may take.
    void start(PythonIteratorFn iterator, std::chrono::milliseconds limit = default_python_time_limit);
    // After stopPLC: returns once the thread has ended (PythonIterator
    // returned null), or after the time limit with the thread abandoned
    // (false). Either way the library is not called by it any more.
    bool join();

    // Requests taken, and those answered as failed at their time limit
    // (of the last start).
    uint64_t requests() const;
    uint64_t timed_out() const;

    struct State;  // shared with the Python thread, which may outlive this object

private:
    void publish(std::shared_ptr<State> state);
    std::shared_ptr<State> current() const;

    std::thread thread_;
    mutable std::mutex state_mutex_;  // guards state_ (not what it points to)
    std::shared_ptr<State> state_;
};

// Whether plc-host was built with Python.
bool have_python();

}  // namespace host
