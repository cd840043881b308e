// web_page_files.h - where the page's files are, in a build tree or installed.
//
//   build tree  <build>/host/plc-host serves <build>/host/web/files/
//   installed   <prefix>/bin/plc-host serves <prefix>/share/plc-host/web/
// Either holds page/ (index.html, the scripts, the style sheet) and
// node_modules/uplot/dist/ (the chart library, installed by `npm ci` from the
// committed lock file).
#pragma once

#include <string>

namespace host::web {

struct PageFiles {
    std::string page;    // served at /
    std::string vendor;  // the chart library's dist/, served at /vendor/uplot/
};

// `configured`: a folder given by the caller (tests), else empty. The found
// folders, or empty strings with `error` set when no page is there.
PageFiles find_page_files(const std::string &configured, std::string &error);

}  // namespace host::web
