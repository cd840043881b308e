// python_eval.cpp - embedded CPython for the Python exchange, with a time
// limit per evaluation (python_eval.h).
#include "python_eval.h"

#if defined(PLC_HOST_HAVE_PYTHON)
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#endif

#include <condition_variable>
#include <mutex>

#if defined(PLC_HOST_HAVE_PYTHON) && defined(__SANITIZE_ADDRESS__)
// The interpreter keeps some of its allocations past Py_FinalizeEx, by
// design; a leak check of plc-host must not count them.
extern "C" const char *__lsan_default_suppressions() { return "leak:libpython"; }
#endif

namespace host {

// Shared by the evaluator, its Python thread and the watchdog; the thread
// keeps it alive when it is abandoned.
//
//   P1  `abandoned` is set by join() under `mutex`, and the Python thread
//       reads it under `mutex` right before each PythonIterator call, with
//       `in_library` set for the call: once join() gave up, the thread never
//       enters the library again. join() gives up only while the thread is
//       out of the library (in an evaluation), since a call in the library
//       returns at once after stopPLC.
//   P2  `evaluation` (the number of the evaluation under way, 0 between
//       them) is written by the Python thread with the GIL held; the
//       watchdog reads it under the GIL before it raises, so the exception
//       lands only in the evaluation it was meant for. After each evaluation
//       the Python thread clears any exception still pending for it.
//   P3  `interrupted` is set by the watchdog under `mutex` while it still
//       holds the GIL, before the exception can be taken: the evaluation it
//       ends, which reads `interrupted` under `mutex` after it returned,
//       always sees it (set after the GIL was given back, the Python thread
//       could return first when the watchdog was descheduled in between,
//       and a timed-out loop was answered with the bare "TimeoutError").
//       Lock order: the GIL, then `mutex`; nothing holds `mutex` while it
//       waits for the GIL.
struct PythonEvaluator::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool abandoned = false;   // under mutex (P1)
    bool in_library = false;  // under mutex
    bool finished = false;    // under mutex: the thread is about to end
    bool watch_stop = false;  // under mutex: the watchdog ends
    std::chrono::steady_clock::time_point deadline;  // under mutex, while `watched` != 0
    uint64_t watched = 0;                             // under mutex: the evaluation with a deadline
    uint64_t interrupted = 0;                         // under mutex: the last evaluation the watchdog interrupted
    std::atomic<uint64_t> evaluation{0};              // P2
    std::atomic<uint64_t> requests{0}, timed_out{0};
    std::chrono::milliseconds limit{default_python_time_limit};
};

namespace {

// The library's next request, handing over `answer`; null when the library
// stops, or when join() has given up on this thread (P1).
char *next_request(PythonEvaluator::State &s, PythonIteratorFn iterator, char *answer, void **block) {
    {
        std::lock_guard lock(s.mutex);
        if (s.abandoned) return nullptr;
        s.in_library = true;
    }
    char *request = iterator(answer, block);
    std::lock_guard lock(s.mutex);
    s.in_library = false;
    s.changed.notify_all();
    return request;
}

void finish(PythonEvaluator::State &s) {
    std::lock_guard lock(s.mutex);
    s.finished = true;
    s.changed.notify_all();
}

}  // namespace

#if defined(PLC_HOST_HAVE_PYTHON)

namespace {

// Evaluates in `ns`; never raises: failures come back as their text.
constexpr const char *evaluator_source = R"(
import traceback

def evaluate(source, ns):
    try:
        try:
            code = compile(source, '<plc>', 'eval')
        except SyntaxError:
            exec(compile(source, '<plc>', 'exec'), ns)
            return ''
        return str(eval(code, ns))
    except BaseException as e:
        return traceback.format_exception_only(type(e), e)[-1].strip()
)";

std::string limit_text(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// One interpreter per process: a thread abandoned in an evaluation keeps it
// until that evaluation returns.
std::mutex interpreter_mutex;
bool interpreter_taken = false;  // under interpreter_mutex

// The watchdog: at the deadline of the evaluation under way, raises
// TimeoutError in the Python thread, and again every 100 ms while the same
// evaluation goes on (a text may catch the first). Takes the GIL only then;
// the Python thread releases it in every blocking call and at its switch
// interval.
void watch(PythonEvaluator::State &s, unsigned long python_thread) {
    std::unique_lock lock(s.mutex);
    for (;;) {
        s.changed.wait(lock, [&] { return s.watch_stop || s.watched != 0; });
        if (s.watch_stop) return;
        const uint64_t which = s.watched;
        if (s.changed.wait_until(lock, s.deadline, [&] { return s.watch_stop || s.watched != which; })) continue;
        lock.unlock();
        PyGILState_STATE gil = PyGILState_Ensure();
        bool raised = false;
        if (s.evaluation.load() == which) {  // P2
            // P3: marked before the GIL goes back, so the evaluation that
            // takes the exception finds itself interrupted.
            std::lock_guard mark(s.mutex);
            s.interrupted = which;
            PyThreadState_SetAsyncExc(python_thread, PyExc_TimeoutError);
            raised = true;
        }
        PyGILState_Release(gil);
        lock.lock();
        if (raised && s.watched == which) s.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    }
}

void serve_with_python(PythonEvaluator::State &s, PythonIteratorFn iterator) {
    Py_InitializeEx(0);  // no signal handlers: Ctrl-C belongs to plc-host
    PyObject *helpers = PyDict_New();
    PyDict_SetItemString(helpers, "__builtins__", PyEval_GetBuiltins());
    PyObject *ran = PyRun_String(evaluator_source, Py_file_input, helpers, helpers);
    Py_XDECREF(ran);
    PyObject *evaluate = PyDict_GetItemString(helpers, "evaluate");  // borrowed
    PyObject *ns = PyDict_New();
    PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins());
    const unsigned long me = PyThread_get_thread_ident();

    // The GIL is released whenever this thread waits in the library, so
    // that the watchdog can take it.
    PyThreadState *saved = PyEval_SaveThread();
    std::thread watchdog([&s, me] { watch(s, me); });

    std::string answer;
    bool have_answer = false;
    void *block = nullptr;
    for (uint64_t number = 1;; ++number) {
        char *request = next_request(s, iterator, have_answer ? answer.data() : nullptr, &block);
        if (!request) break;
        s.requests.fetch_add(1, std::memory_order_relaxed);
        answer.clear();
        PyEval_RestoreThread(saved);
        s.evaluation.store(number);
        {
            std::lock_guard lock(s.mutex);
            s.watched = number;
            s.deadline = std::chrono::steady_clock::now() + s.limit;
            s.changed.notify_all();
        }
        PyObject *result = evaluate ? PyObject_CallFunction(evaluate, "sO", request, ns) : nullptr;
        s.evaluation.store(0);
        bool late;
        {
            std::lock_guard lock(s.mutex);
            late = s.interrupted == number;
            s.watched = 0;
            s.changed.notify_all();
        }
        PyThreadState_SetAsyncExc(me, nullptr);  // P2: none left for the next one
        if (result) {
            const char *text = PyUnicode_AsUTF8(result);
            if (text) answer = text;
        }
        if (PyErr_Occurred()) {  // a request that is not valid UTF-8, or the limit hit here
            PyErr_Clear();
            if (answer.empty()) answer = "error: the request could not be evaluated";
        }
        if (late && (!result || answer.rfind("TimeoutError", 0) == 0)) {
            answer = "error: the evaluation took longer than its time limit (" + limit_text(s.limit) +
                     ") and was interrupted";
            s.timed_out.fetch_add(1, std::memory_order_relaxed);
        }
        Py_XDECREF(result);
        have_answer = true;
        saved = PyEval_SaveThread();
    }
    {
        std::lock_guard lock(s.mutex);
        s.watch_stop = true;
        s.changed.notify_all();
    }
    watchdog.join();  // the GIL released: a watchdog waiting for it gets it
    PyEval_RestoreThread(saved);
    Py_DECREF(ns);
    Py_DECREF(helpers);
    Py_FinalizeEx();
}

// Every request answered with `text`, without evaluating.
void serve_without_python(PythonEvaluator::State &s, PythonIteratorFn iterator, const char *text) {
    std::string answer = text;
    void *block = nullptr;
    bool first = true;
    while (next_request(s, iterator, first ? nullptr : answer.data(), &block)) {
        first = false;
        s.requests.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

void PythonEvaluator::start(PythonIteratorFn iterator, std::chrono::milliseconds limit) {
    auto state = std::make_shared<State>();
    state->limit = limit;
    publish(state);
    thread_ = std::thread([state, iterator] {
        bool mine = false;
        {
            std::lock_guard lock(interpreter_mutex);
            mine = !interpreter_taken;
            interpreter_taken = true;
        }
        if (mine) {
            serve_with_python(*state, iterator);
            std::lock_guard lock(interpreter_mutex);
            interpreter_taken = false;
        } else {
            serve_without_python(*state, iterator,
                                 "error: Python is still held by an evaluation that did not end at its time limit");
        }
        finish(*state);
    });
}

bool have_python() { return true; }

#else

// Built without Python: the exchange is still served, each request answered
// with a note, so that blocks are not left waiting for ever.
void PythonEvaluator::start(PythonIteratorFn iterator, std::chrono::milliseconds limit) {
    auto state = std::make_shared<State>();
    state->limit = limit;
    publish(state);
    thread_ = std::thread([state, iterator] {
        std::string answer = "error: plc-host was built without Python";
        void *block = nullptr;
        bool first = true;
        while (next_request(*state, iterator, first ? nullptr : answer.data(), &block)) {
            first = false;
            state->requests.fetch_add(1, std::memory_order_relaxed);
        }
        finish(*state);
    });
}

bool have_python() { return false; }

#endif

bool PythonEvaluator::join() {
    if (!thread_.joinable()) return true;
    const std::shared_ptr<State> state = current();
    State &s = *state;
    std::unique_lock lock(s.mutex);
    bool ended = s.changed.wait_for(lock, s.limit, [&] { return s.finished; });
    if (!ended) {
        // P1: a call in the library comes back at once (stopPLC was made);
        // out of it, the thread is told under this lock not to enter again.
        s.changed.wait(lock, [&] { return s.finished || !s.in_library; });
        ended = s.finished;
        s.abandoned = !ended;
    }
    lock.unlock();
    if (ended) {
        thread_.join();
    } else {
        // Held in an evaluation that cannot be interrupted: it ends on its
        // own, without the library (P1); the process exit ends it otherwise.
        thread_.detach();
    }
    return ended;
}

// The state of the last start, under its lock: the counters are read by any
// thread (a front end's status) while a restart replaces it.
void PythonEvaluator::publish(std::shared_ptr<State> state) {
    std::lock_guard lock(state_mutex_);
    state_ = std::move(state);
}

std::shared_ptr<PythonEvaluator::State> PythonEvaluator::current() const {
    std::lock_guard lock(state_mutex_);
    return state_;
}

uint64_t PythonEvaluator::requests() const {
    const auto state = current();
    return state ? state->requests.load(std::memory_order_relaxed) : 0;
}
uint64_t PythonEvaluator::timed_out() const {
    const auto state = current();
    return state ? state->timed_out.load(std::memory_order_relaxed) : 0;
}

}  // namespace host
