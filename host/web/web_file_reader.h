// web_file_reader.h - opening a file of the page, name by name, without
// following a link: openat with O_NOFOLLOW on POSIX
// (web_file_reader_posix.cpp), CreateFile on the reparse point itself on
// Windows (web_file_reader_win32.cpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace host::web {

// Reads folder/names[0]/.../names[n-1] into `out`: every name but the last a
// directory, the last a regular file of at most `max_bytes`, none of them a
// link (symbolic link, junction or other reparse point). False otherwise.
bool read_file_without_links(const std::string &folder, const std::vector<std::string_view> &names,
                             std::size_t max_bytes, std::string &out);

}  // namespace host::web
