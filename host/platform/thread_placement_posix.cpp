// thread_placement_posix.cpp - --plc-cpu on Linux: sched_setaffinity on
// every thread of the process (by its id, from /proc/self/task).
#include "thread_placement.h"

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace host::platform {

bool keep_threads_off_cpu(int cpu, std::string &error) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        error = std::string("--plc-cpu: cannot read the CPUs plc-host may use: ") + std::strerror(errno);
        return false;
    }
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)) {
        error = "--plc-cpu " + std::to_string(cpu) + ": not a CPU plc-host may run on (see taskset -p or nproc)";
        return false;
    }
    cpu_set_t others = allowed;
    CPU_CLR(cpu, &others);
    if (CPU_COUNT(&others) == 0) {
        error = "--plc-cpu " + std::to_string(cpu) + ": it is the only CPU plc-host may use; its other threads need another";
        return false;
    }
    // The calling thread first: whatever it starts from now on inherits the
    // placement. Then every thread already there (a thread one of them makes
    // meanwhile inherits its maker's mask, set here or about to be).
    if (sched_setaffinity(0, sizeof others, &others) != 0) {
        error = std::string("--plc-cpu: cannot place plc-host's threads: ") + std::strerror(errno);
        return false;
    }
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks) {
        error = std::string("--plc-cpu: cannot list plc-host's threads: ") + std::strerror(errno);
        return false;
    }
    bool ok = true;
    while (dirent *e = readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
        // A thread that ended since the listing (ESRCH) needs no place.
        if (sched_setaffinity(tid, sizeof others, &others) != 0 && errno != ESRCH) {
            error = std::string("--plc-cpu: cannot place one of plc-host's threads: ") + std::strerror(errno);
            ok = false;
        }
    }
    closedir(tasks);
    return ok;
}

}  // namespace host::platform
