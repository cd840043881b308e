// web_gateway_feed.cpp - loopback peers and the gateway's origin header.
#include "web_gateway_feed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(_WIN32) && !defined(O_CLOEXEC)
#define O_CLOEXEC _O_NOINHERIT  // the descriptor is not handed to child processes
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "web_access.h"

namespace host::web {

bool is_loopback_peer(std::string_view a) {
    if (a == "::1") return true;
    if (a.rfind("::ffff:", 0) == 0) a.remove_prefix(7);
    return a.rfind("127.", 0) == 0;
}

std::optional<std::string> gateway_origin(std::string_view header) {
    constexpr std::string_view prefix = "opcua ";
    if (header.rfind(prefix, 0) != 0) return std::nullopt;
    const std::string_view user = header.substr(prefix.size());
    if (user.empty() || user.size() > 64) return std::nullopt;
    for (char c : user) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '@' || c == '-';
        if (!ok) return std::nullopt;
    }
    return std::string(header);
}

bool read_or_make_token(const std::string &path, std::string &token, std::string &error) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        if (st.st_mode & 077) return error = path + " is readable by others: chmod 600 it", false;
        std::FILE *f = std::fopen(path.c_str(), "r");
        if (!f) return error = path + ": " + std::strerror(errno), false;
        char buffer[256] = {};
        const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
        std::fclose(f);
        token.assign(buffer, n);
        while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
        if (token.size() < 16) return error = path + ": the token is shorter than 16 characters", false;
        return true;
    }
    token = random_secret();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return error = path + ": " + std::strerror(errno), false;
    const std::string line = token + "\n";
    const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    if (!ok) return error = path + ": cannot write the token", false;
    return true;
}

}  // namespace host::web
