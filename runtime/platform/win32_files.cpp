// win32_files.cpp - the retain store's file calls on Windows, shared by the
// win32 and, on Windows, the sim backend (the sim backend puts its faults in
// front of them through injected_file_fault).
//
// Only regular disk files are ever opened: a path is looked at first, and a
// directory or device name is refused before any open; an open handle whose
// type is not a disk file is closed again. FlushFileBuffers puts a file's data
// on the disk; NTFS keeps directory entries in its journal with the files, so
// a directory needs no sync of its own.
#include "win32_sync.h"

#include <io.h>

#include <cstdio>
#include <cstring>

#include "platform.h"

namespace plc::platform {
namespace {

bool failed() {
    set_error_number(static_cast<int>(GetLastError()));
    return false;
}

HANDLE handle_of(const file_writer *f) { return reinterpret_cast<HANDLE>(f->native); }

}  // namespace

file_kind file_kind_of(const char *path) {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD err = GetLastError();
        return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? file_kind::missing : file_kind::other;
    }
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return file_kind::other;
    return file_kind::regular;
}

std::FILE *file_open_regular(const char *path) {
    if (injected(file_op::open_read, path)) return nullptr;
    if (file_kind_of(path) != file_kind::regular) {
        set_error_number(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::FILE *stream = std::fopen(path, "rb");
    if (!stream) {
        set_error_number(static_cast<int>(GetLastError()));
        return nullptr;
    }
    if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)))) != FILE_TYPE_DISK) {
        std::fclose(stream);
        set_error_number(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return stream;
}

// FlushFileBuffers needs write access, which a reading stream lacks; a file
// found valid at start was written by a save that flushed it already.
bool file_sync_stream(std::FILE *) { return !injected(file_op::sync, nullptr); }

bool file_create(const char *path, file_writer *out) {
    *out = file_writer{};
    if (injected(file_op::create, path)) return false;
    if (file_kind_of(path) == file_kind::other) {
        set_error_number(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Readers (a host decoding the file) may open it meanwhile, as with fopen.
    HANDLE h =
        CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failed();
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        set_error_number(ERROR_INVALID_PARAMETER);
        return false;
    }
    *out = file_writer{reinterpret_cast<intptr_t>(h), path};
    return true;
}

bool file_write(file_writer *f, const void *data, size_t size) {
    if (injected(file_op::write, f->path, data, size)) return false;
    const auto *p = static_cast<const char *>(data);
    while (size > 0) {
        DWORD part = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(handle_of(f), p, part, &written, nullptr)) return failed();
        if (written == 0) {
            set_error_number(ERROR_DISK_FULL);
            return false;
        }
        p += written;
        size -= written;
    }
    return true;
}

bool file_sync(file_writer *f) {
    if (injected(file_op::sync, f->path)) return false;
    return FlushFileBuffers(handle_of(f)) || failed();
}

bool file_close(file_writer *f) {
    if (f->native == -1) return true;
    HANDLE h = handle_of(f);
    f->native = -1;
    if (injected(file_op::close, f->path)) {
        CloseHandle(h);
        return false;
    }
    return CloseHandle(h) || failed();
}

// rename() does not replace an existing file on Windows; MoveFileEx does, in
// one step, and returns only once the move is on the disk.
bool file_replace(const char *from, const char *to) {
    if (injected(file_op::replace, from, to, std::strlen(to) + 1)) return false;
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) || failed();
}

bool directory_sync(const char *path) {
    (void)path;
    return !injected(file_op::sync_directory, ".");
}

}  // namespace plc::platform
