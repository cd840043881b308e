// web_static_files.h - the page's files as the server hands them out.
//
// Only regular files below the page's folders are served: the request path is
// split into plain names (no "..", no name that starts with a dot, no
// backslash), each folder and the file itself are opened relative to the one
// before with O_NOFOLLOW, so no symbolic link is followed anywhere below the
// folder, and what is opened must be a regular file. The folders themselves
// are the ones plc-host found at start (web_page_files.h) and may sit behind
// links of the installation.
//
// Any thread; reads the file on the caller's thread.
#pragma once

#include <string>
#include <string_view>

#include "web_http.h"
#include "web_page_files.h"

namespace host::web {

// What a file of the page is served as, by its extension.
std::string_view content_type_of(std::string_view name);

// Reads `relative` ("index.html", "dist/uPlot.min.css") below `folder`; false
// when it is not a regular file there reached without a link, or unreadable.
bool read_regular_file_below(const std::string &folder, std::string_view relative, std::string &out);

// GET of a path outside /api: "/" is index.html, "/vendor/uplot/..." the chart
// library, anything else a file of the page. 404 for everything not there.
void serve_page_file(const PageFiles &files, const HttpRequest &req, HttpResponse &res);

}  // namespace host::web
