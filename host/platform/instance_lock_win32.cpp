// instance_lock_win32.cpp - the work directory's lock with LockFileEx.
#include <windows.h>

#include <filesystem>

#include "instance_lock.h"

namespace host::platform {

namespace {

// Holds an exclusive lock on one byte of a file in the work directory, so that a second instance
// there is refused at once instead of waiting. The holder writes its process id behind the locked
// byte, and a refused instance reads it back for its error message. On success the open file stays
// in handle_ as the lock's owner, and release closes it.
std::string read_pid(HANDLE file) {
    char text[32] = {};
    DWORD got = 0;
    OVERLAPPED at{};
    // The holder's lock covers byte 0 only; its process id is written from
    // byte 1 on, so that it stays readable to a refused instance.
    at.Offset = 1;
    // A failed read counts as an empty text, which ends as "unknown".
    if (!ReadFile(file, text, sizeof text - 1, &got, &at)) got = 0;
    std::string pid(text, got);
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\r' || pid.back() == ' ')) pid.pop_back();
    return pid.empty() ? "unknown" : pid;
}

}  // namespace

bool InstanceLock::acquire(const std::string &dir, std::string &error) {
    const std::string path = (std::filesystem::path(dir.empty() ? "." : dir) / instance_lock_file).string();
    // Sharing reads and writes lets a second instance open the file, get as far as the lock and
    // read the holder's id. OPEN_ALWAYS accepts a file left by an earlier run: the lock decides,
    // not the file's existence.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot open the lock file " + path + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    OVERLAPPED whole{};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
        // Saved first, because read_pid and CloseHandle may change the last error.
        const DWORD e = GetLastError();
        if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING)
            error = "another plc-host (process " + read_pid(file) + ") runs in " +
                    std::filesystem::absolute(dir.empty() ? "." : dir).lexically_normal().string() +
                    "; one instance per work directory";
        else
            error = "cannot lock " + path + " (error " + std::to_string(e) + ")";
        CloseHandle(file);
        return false;
    }
    const std::string pid = std::to_string(GetCurrentProcessId()) + "\r\n";
    OVERLAPPED at{};
    at.Offset = 1;
    DWORD written = 0;
    WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, &at);
    handle_ = reinterpret_cast<intptr_t>(file);
    return true;
}

void InstanceLock::release() {
    if (handle_ == -1) return;
    CloseHandle(reinterpret_cast<HANDLE>(handle_));  // ends the lock
    handle_ = -1;
}

}  // namespace host::platform
