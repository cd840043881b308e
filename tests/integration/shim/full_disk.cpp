// full_disk - an LD_PRELOAD shim that fills up the disk under a directory,
// for a test that runs plc-host (or the library) in a child process: every
// write to a file below that directory fails with ENOSPC, as on a file
// system with no free block, for as long as the test wants.
//
//   PLC_FULL_DISK_DIR=DIR       the files below DIR are on the disk that fills up
//   PLC_FULL_DISK_WHILE=PATH    the disk is full while PATH exists
//
// write, writev, pwrite (pwrite64) and fallocate are caught; a write of no
// bytes, and every write to another file, pipe or terminal, passes straight
// through to the next definition (libc), as does everything else.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

template <class F>
F next(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Whether a write of `bytes` to `fd` finds the disk full now.
bool full_for(int fd, std::size_t bytes) {
    if (bytes == 0) return false;
    const char *dir = std::getenv("PLC_FULL_DISK_DIR");
    const char *flag = std::getenv("PLC_FULL_DISK_WHILE");
    struct stat st;
    if (!dir || !flag || stat(flag, &st) != 0) return false;
    char link[64], path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return false;
    path[n] = '\0';
    const std::size_t d = std::strlen(dir);
    if (d == 0) return false;
    return std::strncmp(path, dir, d) == 0 && (path[d] == '/' || dir[d - 1] == '/');
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void *buffer, size_t bytes) {
    static auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
    if (full_for(fd, bytes)) return errno = ENOSPC, -1;
    return real(fd, buffer, bytes);
}

ssize_t writev(int fd, const iovec *parts, int count) {
    static auto real = next<ssize_t (*)(int, const iovec *, int)>("writev");
    std::size_t bytes = 0;
    for (int i = 0; i < count; ++i) bytes += parts[i].iov_len;
    if (full_for(fd, bytes)) return errno = ENOSPC, -1;
    return real(fd, parts, count);
}

ssize_t pwrite(int fd, const void *buffer, size_t bytes, off_t at) {
    static auto real = next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    if (full_for(fd, bytes)) return errno = ENOSPC, -1;
    return real(fd, buffer, bytes, at);
}

ssize_t pwrite64(int fd, const void *buffer, size_t bytes, off64_t at) {
    static auto real = next<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64");
    if (full_for(fd, bytes)) return errno = ENOSPC, -1;
    return real(fd, buffer, bytes, at);
}

int fallocate(int fd, int mode, off_t at, off_t bytes) {
    static auto real = next<int (*)(int, int, off_t, off_t)>("fallocate");
    if (full_for(fd, static_cast<std::size_t>(bytes))) return errno = ENOSPC, -1;
    return real(fd, mode, at, bytes);
}

}  // extern "C"
