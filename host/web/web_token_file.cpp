// web_token_file.cpp - reading and making a token file (WORKDIR/web-token, the feed token).
#include "web_token_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "web_access.h"

namespace host::web {

namespace {

// Loads a token from its file, or makes one when there is no file. load_or_make_token_file opens
// the file and passes the descriptor to read_token, which checks the open file and not its name,
// so what was checked is what gets read. Only a missing file leads to a new secret and
// write_token; other failures set error and leave the existing file alone. token may hold text
// even after a failure, so the result must be looked at first.
bool read_token(const std::string &kind, const std::filesystem::path &file, int fd, std::string &token, std::string &error) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return error = token_file_error(kind, file, std::strerror(errno)), false;
    if (!S_ISREG(st.st_mode)) return error = token_file_error(kind, file, "not a regular file"), false;
    if (st.st_uid != ::geteuid()) return error = token_file_error(kind, file, "owned by another user"), false;
    // 0640 leaves 040 here and is refused; 0600 leaves 0.
    if (st.st_mode & 077)
        return error = token_file_error(kind, file, "readable or writable by others (the token may be known: remove the file, "
                                 "plc-host makes a new one)"),
               false;
    char buffer[260];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) return error = token_file_error(kind, file, std::strerror(errno)), false;
    token.assign(buffer, static_cast<std::size_t>(n));
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    if (!valid_token_text(token)) return error = token_file_error(kind, file, "holds no valid token (at least 16 of A-Z a-z 0-9 - _ . ~)"), false;
    return true;
}

// Written to a file of its own, then renamed over the name: a reader finds
// the whole token or no file.
bool write_token(const std::string &kind, const std::filesystem::path &file, const std::string &token, std::string &error) {
    const std::filesystem::path part = file.string() + ".part";
    ::unlink(part.c_str());
    // O_EXCL fails on an existing name, hence the unlink of a leftover part file before it.
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return error = token_file_error(kind, part, std::strerror(errno)), false;
    const std::string text = token + "\n";
    // Synced before the rename, so that after a crash the name does not stand for contents that
    // never reached the disk.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    // Kept because close may overwrite errno; a failed rename sets its own later.
    const int saved = errno;
    ::close(fd);
    if (!ok || ::rename(part.c_str(), file.c_str()) != 0) {
        error = token_file_error(kind, file, std::strerror(ok ? errno : saved));
        ::unlink(part.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool load_or_make_token_file(const std::filesystem::path &file, const std::string &kind, std::string &token,
                             std::string &error) {
    // O_NONBLOCK keeps a FIFO of this name from blocking the open until a writer comes; read_token
    // then refuses it.
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        const bool ok = read_token(kind, file, fd, token, error);
        ::close(fd);
        return ok;
    }
    if (errno == ELOOP) return error = token_file_error(kind, file, "a symbolic link"), false;
    if (errno != ENOENT) return error = token_file_error(kind, file, std::strerror(errno)), false;
    token = random_secret();
    return write_token(kind, file, token, error);
}

}  // namespace host::web
