// web_token_file.h - a token kept in a file of plc-host's own: the web API's
// in the work directory, and the feed token plc-host shares with plc-opcua.
//
// With no token given (--web-token, PLC_HOST_WEB_TOKEN or [web] token),
// plc-host uses the one in WORKDIR/"web-token", and makes one (random, 64 hex
// digits) the first time. The file belongs to plc-host's own user and only
// that user may read it (mode 0600): as a service that is the state
// directory of the service's user, so the token survives restarts and never
// lands in the journal. A file that others may read or write, that is not a
// regular file (a symbolic link), that another user owns or whose text is no
// valid token is refused, never used or written over.
#pragma once

#include <cctype>
#include <filesystem>
#include <string>

namespace host::web {

inline constexpr const char *web_token_file_name = "web-token";

// What a token may hold: as --web-token takes it (at least 16 of
// A-Z a-z 0-9 - _ . ~), at most one line.
inline bool valid_token_text(const std::string &t) {
    if (t.size() < 16 || t.size() > 256) return false;
    for (char c : t)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~'))
            return false;
    return true;
}

// "KIND token file FILE: WHAT", the errors of both platforms' readers.
inline std::string token_file_error(const std::string &kind, const std::filesystem::path &file,
                                    const std::string &what) {
    return kind + " token file " + file.string() + ": " + what;
}

// The token in `file`, made and written (0600, whole or not at all) when the
// file is not there; refused as the header says. False with `error`, one line
// "KIND token file FILE: WHAT" (`kind`: "web", "feed").
bool load_or_make_token_file(const std::filesystem::path &file, const std::string &kind, std::string &token,
                             std::string &error);

// The token of `dir`/web-token (load_or_make_token_file, kind "web").
inline bool load_or_make_web_token(const std::filesystem::path &dir, std::string &token, std::string &error) {
    return load_or_make_token_file(dir / web_token_file_name, "web", token, error);
}

}  // namespace host::web
