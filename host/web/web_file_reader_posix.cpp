// web_file_reader_posix.cpp - each name opened relative to the folder
// before it, with O_NOFOLLOW.
#include "web_file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host::web {

namespace {

// Reads a file by walking down from a folder one name at a time, holding each directory open while
// the next name is opened relative to it. This class owns the descriptor of each step and closes
// it on every return path. Type and size are checked on the open descriptor that is then read, so
// both concern the same file.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

}  // namespace

bool read_file_without_links(const std::string &folder, const std::vector<std::string_view> &names,
                             std::size_t max_bytes, std::string &out) {
    // The folder itself may be reached through a link; O_NOFOLLOW applies to the names below it.
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return false;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        const std::string name(names[i]);
        // The openat runs before reset closes the old descriptor, so the parent is still open
        // while its child is looked up.
        dir.reset(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.get() < 0) return false;
    }
    // Needs at least one name; back() on an empty vector is undefined.
    const std::string name(names.back());
    // O_NONBLOCK: a FIFO placed there does not hold the worker; it is refused below.
    Descriptor file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return false;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > max_bytes)
        return false;
    out.clear();
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    // A read may return fewer bytes than asked, so it goes on until the size seen by fstat is
    // reached. A file that shrank meanwhile ends early and out is cut to what came.
    while (done < out.size()) {
        const ssize_t n = ::read(file.get(), out.data() + done, out.size() - done);
        if (n < 0) return false;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return true;
}

}  // namespace host::web
