// web_token_file.h - the web API's token kept in the work directory.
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

#include <filesystem>
#include <string>

namespace host::web {

inline constexpr const char *web_token_file_name = "web-token";

// The token of `dir`/web-token, made and written (0600, whole or not at all)
// when the file is not there. False with `error` (one line naming the file).
bool load_or_make_web_token(const std::filesystem::path &dir, std::string &token, std::string &error);

}  // namespace host::web
