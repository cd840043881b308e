// python_eval.cpp - embedded CPython for the Python exchange.
#include "python_eval.h"

#if defined(PLC_HOST_HAVE_PYTHON)
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#endif

#if defined(PLC_HOST_HAVE_PYTHON) && defined(__SANITIZE_ADDRESS__)
// The interpreter keeps some of its allocations past Py_FinalizeEx, by
// design; a leak check of plc-host must not count them.
extern "C" const char *__lsan_default_suppressions() { return "leak:libpython"; }
#endif

namespace host {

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

}  // namespace

void PythonEvaluator::start(PythonIteratorFn iterator) {
    thread_ = std::thread([this, iterator] {
        Py_InitializeEx(0);  // no signal handlers: Ctrl-C belongs to plc-host
        PyObject *helpers = PyDict_New();
        PyDict_SetItemString(helpers, "__builtins__", PyEval_GetBuiltins());
        PyObject *ran = PyRun_String(evaluator_source, Py_file_input, helpers, helpers);
        Py_XDECREF(ran);
        PyObject *evaluate = PyDict_GetItemString(helpers, "evaluate");  // borrowed
        PyObject *ns = PyDict_New();
        PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins());

        std::string answer;
        bool have_answer = false;
        void *block = nullptr;
        for (;;) {
            char *request = iterator(have_answer ? answer.data() : nullptr, &block);
            if (!request) break;
            requests_.fetch_add(1, std::memory_order_relaxed);
            answer.clear();
            PyObject *result = evaluate ? PyObject_CallFunction(evaluate, "sO", request, ns) : nullptr;
            if (result) {
                const char *text = PyUnicode_AsUTF8(result);
                if (text) answer = text;
                Py_DECREF(result);
            }
            if (PyErr_Occurred()) {  // a request that is not valid UTF-8, say
                PyErr_Clear();
                if (answer.empty()) answer = "error: the request could not be evaluated";
            }
            have_answer = true;
        }
        Py_DECREF(ns);
        Py_DECREF(helpers);
        Py_FinalizeEx();
    });
}

bool have_python() { return true; }

#else

// Built without Python: the exchange is still served, each request answered
// with a note, so that blocks are not left waiting for ever.
void PythonEvaluator::start(PythonIteratorFn iterator) {
    thread_ = std::thread([this, iterator] {
        char answer[] = "error: plc-host was built without Python";
        void *block = nullptr;
        bool first = true;
        while (iterator(first ? nullptr : answer, &block)) {
            first = false;
            requests_.fetch_add(1, std::memory_order_relaxed);
        }
    });
}

bool have_python() { return false; }

#endif

void PythonEvaluator::join() {
    if (thread_.joinable()) thread_.join();
}

}  // namespace host
