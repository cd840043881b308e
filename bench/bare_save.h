// bare_save.h - the benchmarks' baseline of a retain save: the fewest calls
// that put a file's bytes on the disk as safely as the library's writer does
// (the old file moved over the backup, a new file created, its bytes in one
// write, fsync, close, and an fsync of the directory for the two names).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

namespace bare {

// True when every call worked (the rename may fail: before the first save
// there is nothing to move).
inline bool durable_save(const char *file, const char *backup, const void *bytes, size_t size) {
    std::rename(file, backup);
    int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = write(fd, bytes, size) == static_cast<ssize_t>(size);
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    ok = fsync(dir) == 0 && ok;
    close(dir);
    return ok;
}

}  // namespace bare
