/*
 * Stands in for the hooks the PLC core calls and logs each call by name, so tests can check order
 * and arguments. Cycles append from the PLC thread while the test reads from its own, so one mutex
 * guards both the log and the flag samples, and readers get copies. clear() empties both but keeps
 * the result set for __init_py_ext.
 */
#include "recording_hooks.h"

#include <mutex>

#include "plc_veldra.h"

namespace {
std::mutex mutex;
std::vector<std::string> log;
std::vector<hooks::run_seen> seen;
int py_result = 0;

void record(std::string call) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(call));
}
}  // namespace

namespace hooks {
std::vector<std::string> calls() {
    std::lock_guard lock(mutex);
    return log;
}
void clear() {
    std::lock_guard lock(mutex);
    log.clear();
    seen.clear();
}
void set_init_py_ext_result(int result) { py_result = result; }
std::vector<run_seen> runs() {
    std::lock_guard lock(mutex);
    return seen;
}
}  // namespace hooks

// The retain writer's start and stop, called by the lifecycle itself.
namespace plc::retain {
void start_writer() {}
void stop_writer() {}
}  // namespace plc::retain

extern "C" {
uint64_t common_ticktime__ = 20'000'000;
uint32_t greatest_tick_count__ = 0;

void config_init__(void) { record("config_init__"); }
void config_run__(uint32_t tick) {
    record("config_run__(" + std::to_string(tick) + ")");
    // Locked only after record() has released the mutex, because std::mutex cannot be locked twice
    // by one thread.
    std::lock_guard lock(mutex);
    seen.push_back({PLC_shutdown, ForceSaveRetainReq()});
}
void __init_debug(void) { record("__init_debug"); }
void __publish_debug(void) { record("__publish_debug"); }
void __cleanup_debug(void) { record("__cleanup_debug"); }
int __init_py_ext(int, char **) {
    record("__init_py_ext");
    return py_result;
}
void __retrieve_py_ext(void) { record("__retrieve_py_ext"); }
void __publish_py_ext(void) { record("__publish_py_ext"); }
void __cleanup_py_ext(void) { record("__cleanup_py_ext"); }
}
