// posix_compat.h - Windows stand-ins for the few POSIX calls that the shared
// test support uses (mkdtemp in temp_workdir.h). Included ahead of every test
// source in the Windows build only (tests/CMakeLists.txt), so the shared
// headers stay as they are.
#pragma once

#if defined(_WIN32) && defined(__cplusplus)
#include <direct.h>
#include <io.h>

#include <cstring>

// Replaces the trailing XXXXXX of `pattern` and creates that directory.
inline char *mkdtemp(char *pattern) {
    if (_mktemp_s(pattern, std::strlen(pattern) + 1) != 0) return nullptr;
    if (_mkdir(pattern) != 0) return nullptr;
    return pattern;
}
#endif
