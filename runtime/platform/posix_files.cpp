// posix_files.cpp - the retain store's file calls on POSIX, shared by the
// posix and the sim backends (the sim backend puts its faults in front of
// them through injected_file_fault).
//
// Only regular files are ever opened. A path is looked at with stat() first,
// so that no device, FIFO or directory is opened at all (opening one can
// block, or have effects of its own); the open itself is non-blocking and
// checked again with fstat(), in case the path changed between the two.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform.h"
#include "backend.h"

namespace plc::platform {
namespace {

bool failed() {
    set_error_number(errno);
    return false;
}

// Opens `path` with `flags` only if it is (or, when creating, may become) a
// regular file; -1 with the error number set otherwise.
int open_regular(const char *path, int flags) {
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        set_error_number(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        return -1;
    }
    int fd;
    do fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        set_error_number(errno);
        return -1;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        set_error_number(EINVAL);
        return -1;
    }
    return fd;
}

}  // namespace

file_kind file_kind_of(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0) return errno == ENOENT ? file_kind::missing : file_kind::other;
    return S_ISREG(st.st_mode) ? file_kind::regular : file_kind::other;
}

std::FILE *file_open_regular(const char *path) {
    if (injected(file_op::open_read, path)) return nullptr;
    int fd = open_regular(path, O_RDONLY);
    if (fd < 0) return nullptr;
    std::FILE *stream = fdopen(fd, "rb");
    if (!stream) {
        set_error_number(errno);
        close(fd);
    }
    return stream;
}

bool file_sync_stream(std::FILE *stream) {
    // The stream only reads: nothing of it is buffered for the file.
    if (injected(file_op::sync, nullptr)) return false;
    return fsync(fileno(stream)) == 0 || failed();
}

bool file_create(const char *path, file_writer *out) {
    *out = file_writer{};
    if (injected(file_op::create, path)) return false;
    // Nothing at the path (a save has just moved the main file away): a file
    // this call made itself is a new regular file, with nothing to look at.
    int fd;
    do fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        *out = file_writer{fd, path};
        return true;
    }
    // Something is there (or the quick way failed): the careful way, which
    // also gives every failure its error number as before.
    fd = open_regular(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return false;
    *out = file_writer{fd, path};
    return true;
}

bool file_write(file_writer *f, const void *data, size_t size) {
    if (injected(file_op::write, f->path, data, size)) return false;
    const auto *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(static_cast<int>(f->native), p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed();
        if (n == 0) {
            set_error_number(ENOSPC);
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool file_sync(file_writer *f) {
    if (injected(file_op::sync, f->path)) return false;
    return fsync(static_cast<int>(f->native)) == 0 || failed();
}

bool file_close(file_writer *f) {
    if (f->native < 0) return true;
    const int fd = static_cast<int>(f->native);
    f->native = -1;
    if (injected(file_op::close, f->path)) {
        close(fd);
        return false;
    }
    // Linux releases the descriptor even when close reports an error (EINTR
    // included): it is never closed twice.
    return close(fd) == 0 || failed();
}

bool file_replace(const char *from, const char *to) {
    if (injected(file_op::replace, from, to, std::strlen(to) + 1)) return false;
    return std::rename(from, to) == 0 || failed();
}

bool directory_sync(const char *path) {
    char dir[4096] = ".";
    if (const char *slash = std::strrchr(path, '/')) {
        size_t len = slash == path ? 1 : static_cast<size_t>(slash - path);
        if (len >= sizeof dir) {
            set_error_number(ENAMETOOLONG);
            return false;
        }
        std::memcpy(dir, path, len);
        dir[len] = '\0';
    }
    if (injected(file_op::sync_directory, dir)) return false;
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failed();
    // A file system that cannot sync a directory (EINVAL) keeps its entries
    // with the files it has synced, or has no disk to sync them to.
    bool ok = fsync(fd) == 0 || errno == EINVAL;
    if (!ok) set_error_number(errno);
    close(fd);
    return ok;
}

}  // namespace plc::platform
