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
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace host {

using PythonIteratorFn = char *(*)(char *answer, void **block_id);

class PythonEvaluator {
public:
    ~PythonEvaluator() { join(); }

    // Starts the thread; call only after startPLC has returned 0.
    void start(PythonIteratorFn iterator);
    // Returns once PythonIterator has returned null (stopPLC releases it).
    void join();

    uint64_t requests() const { return requests_.load(std::memory_order_relaxed); }

private:
    std::thread thread_;
    std::atomic<uint64_t> requests_{0};
};

// Whether plc-host was built with Python.
bool have_python();

}  // namespace host
