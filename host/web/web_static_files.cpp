// web_static_files.cpp - reading the page's files without following links.
#include "web_static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace host::web {

namespace {

constexpr std::size_t max_file_bytes = 4 * 1024 * 1024;
constexpr std::string_view vendor_prefix = "/vendor/uplot/";

// Plain names only: what a folder of the page holds.
bool plain_name(std::string_view n) {
    if (n.empty() || n.front() == '.' || n.size() > 255) return false;
    for (char c : n)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_'))
            return false;
    return true;
}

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

std::string_view content_type_of(std::string_view name) {
    struct Kind {
        std::string_view extension, type;
    };
    static constexpr Kind kinds[] = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
        {".json", "application/json"}, {".map", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"}, {".ico", "image/x-icon"}, {".txt", "text/plain; charset=utf-8"},
    };
    for (const Kind &k : kinds)
        if (name.size() >= k.extension.size() && name.substr(name.size() - k.extension.size()) == k.extension) return k.type;
    return "application/octet-stream";
}

bool read_regular_file_below(const std::string &folder, std::string_view relative, std::string &out) {
    std::vector<std::string_view> names;
    while (!relative.empty()) {
        const std::size_t slash = relative.find('/');
        std::string_view name = relative.substr(0, slash);
        if (!plain_name(name)) return false;
        names.push_back(name);
        relative = slash == std::string_view::npos ? std::string_view{} : relative.substr(slash + 1);
        if (slash != std::string_view::npos && relative.empty()) return false;  // "dir/"
    }
    if (names.empty()) return false;
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return false;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        const std::string name(names[i]);
        dir.reset(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.get() < 0) return false;
    }
    const std::string name(names.back());
    // O_NONBLOCK: a FIFO placed there does not hold the worker; it is refused below.
    Descriptor file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return false;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > max_file_bytes)
        return false;
    out.clear();
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(file.get(), out.data() + done, out.size() - done);
        if (n < 0) return false;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return true;
}

void serve_page_file(const PageFiles &files, const HttpRequest &req, HttpResponse &res) {
    std::string_view path = req.path;
    std::string folder = files.page;
    std::string_view relative;
    if (path == "/") {
        relative = "index.html";
    } else if (path.substr(0, vendor_prefix.size()) == vendor_prefix && !files.vendor.empty()) {
        folder = files.vendor;
        relative = path.substr(vendor_prefix.size());
    } else {
        relative = path.substr(1);
    }
    std::string body;
    if (!read_regular_file_below(folder, relative, body)) {
        res.status = 404;
        res.set_content("not found\n", "text/plain; charset=utf-8");
        return;
    }
    res.status = 200;
    res.set_content(std::move(body), std::string(content_type_of(relative)));
}

}  // namespace host::web
