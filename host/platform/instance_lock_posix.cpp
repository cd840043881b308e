// instance_lock_posix.cpp - the work directory's lock with flock.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "instance_lock.h"

namespace host::platform {

namespace {

// Reads from offset 0 with pread, so the descriptor's own position plays no part, and trims the
// newline that acquire() writes: "4711\n" gives "4711". An empty file, as in the moment between
// the holder's truncate and its write, gives "unknown".
std::string read_pid(int fd) {
    char text[32] = {};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    std::string pid(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return pid.empty() ? "unknown" : pid;
}

}  // namespace

bool InstanceLock::acquire(const std::string &dir, std::string &error) {
    const std::string path = (std::filesystem::path(dir.empty() ? "." : dir) / instance_lock_file).string();
    // Not truncated at open: the holder's process id must stay readable to
    // the instance that is refused.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    // O_NOFOLLOW makes a symbolic link in the lock file's place fail here too.
    if (fd < 0) {
        error = "cannot open the lock file " + path + ": " + std::strerror(errno);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Kept at once, since the calls below may overwrite errno.
        const int e = errno;
        if (e == EWOULDBLOCK) {
            std::filesystem::path where = std::filesystem::absolute(dir.empty() ? "." : dir).lexically_normal();
            // "." in /srv/plc normalises to "/srv/plc/", whose file name is empty; the parent path
            // drops the trailing slash for the message.
            if (where.has_parent_path() && where.filename().empty()) where = where.parent_path();
            error = "another plc-host (process " + read_pid(fd) + ") runs in " + where.string() +
                    "; one instance per work directory";
        } else {
            error = "cannot lock " + path + ": " + std::strerror(e);
        }
        ::close(fd);
        return false;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Only the lock's holder gets here. Without the truncate, "812\n" written over "40117\n" would
    // leave "812\n7\n".
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        error = "cannot write the lock file " + path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    // The descriptor stays open from here on, as closing it would drop the lock.
    handle_ = fd;
    return true;
}

void InstanceLock::release() {
    // Makes a repeated call harmless, such as the destructor's after an explicit release.
    if (handle_ < 0) return;
    ::close(static_cast<int>(handle_));  // ends the lock
    handle_ = -1;
}

}  // namespace host::platform
