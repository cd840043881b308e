// web_file_reader_win32.cpp - each name opened as itself (a reparse point is
// opened, not followed) and refused when it is one; the file is read from the
// handle that was checked.
#include "web_file_reader.h"

#include <windows.h>

namespace host::web {

namespace {

// Reads a file by extending a path one name at a time and opening each step as itself, refusing
// reparse points and anything of the wrong kind. This class owns the handle of a step and closes
// it on every return path. The last handle is checked for kind and size and then read, without
// opening the path again.
class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    HANDLE get() const { return h_; }

private:
    HANDLE h_;
};

// Opens `path` without following it; its attributes in `info`.
HANDLE open_itself(const std::string &path, BY_HANDLE_FILE_INFORMATION &info) {
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFile open a directory. Sharing only reads
    // means that others cannot open it for writing or deletion while the handle is held.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE && !GetFileInformationByHandle(h, &info)) {
        // Without its attributes nothing can be checked, so this counts as a failed open, and the
        // handle is closed here because no owner has it yet.
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

}  // namespace

bool read_file_without_links(const std::string &folder, const std::vector<std::string_view> &names,
                             std::size_t max_bytes, std::string &out) {
    std::string path = folder;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        path.append("\\").append(names[i]);
        BY_HANDLE_FILE_INFORMATION info{};
        Handle dir(open_itself(path, info));
        if (dir.get() == INVALID_HANDLE_VALUE || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
            !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            return false;
    }
    path.append("\\").append(names.back());
    BY_HANDLE_FILE_INFORMATION info{};
    Handle file(open_itself(path, info));
    // The file type test also refuses pipes and character devices, which are not disk files.
    if (file.get() == INVALID_HANDLE_VALUE ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) ||
        GetFileType(file.get()) != FILE_TYPE_DISK)
        return false;
    // The size comes in two 32-bit halves: high 1 and low 0 make 4294967296. The cast before the
    // shift keeps the high half from being lost.
    const unsigned long long size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > max_bytes) return false;
    out.assign(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        DWORD n = 0;
        if (!ReadFile(file.get(), out.data() + done, static_cast<DWORD>(out.size() - done), &n, nullptr)) return false;
        if (n == 0) break;
        done += n;
    }
    out.resize(done);
    return true;
}

}  // namespace host::web
