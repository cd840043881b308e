// instance_lock.h - one plc-host per work directory.
//
// `plc-host run` holds an exclusive lock on "plc-host.lock" in its work
// directory for as long as it runs (flock on Linux, LockFileEx on Windows),
// with its process id written in the file. A second instance in the same
// directory finds the lock taken and is refused before it has loaded or
// changed anything. The lock goes with the process, however it ends; the file
// itself stays (removing it would let a third instance lock a new file while
// the second still holds the old one).
#pragma once

#include <cstdint>
#include <string>

namespace host::platform {

inline constexpr const char *instance_lock_file = "plc-host.lock";

class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock() { release(); }
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    // Takes the lock of `dir` (empty: the current directory). False with
    // `error` set to one line: another instance holds it (naming its process
    // id), or the file cannot be made.
    bool acquire(const std::string &dir, std::string &error);
    void release();

private:
    intptr_t handle_ = -1;  // file descriptor or HANDLE, -1 when not held
};

}  // namespace host::platform
