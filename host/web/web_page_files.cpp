// web_page_files.cpp - finding the page's files beside plc-host.
#include "web_page_files.h"

#include <filesystem>
#include <vector>

#include "host_platform.h"

#if !defined(PLC_HOST_INSTALL_DATADIR)
#define PLC_HOST_INSTALL_DATADIR "share"
#endif

namespace host::web {

PageFiles find_page_files(const std::string &configured, std::string &error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::path> candidates;
    if (!configured.empty()) {
        candidates.emplace_back(configured);
    } else if (auto self = platform::executable_path(); !self.empty()) {
        candidates.push_back(self.parent_path() / "web" / "files");                          // build tree
        candidates.push_back(self.parent_path().parent_path() / PLC_HOST_INSTALL_DATADIR / "plc-host" / "web");  // installed
    }
    for (const fs::path &dir : candidates) {
        if (!fs::exists(dir / "page" / "index.html", ec)) continue;
        PageFiles files{(dir / "page").string(), (dir / "node_modules" / "uplot" / "dist").string()};
        if (!fs::exists(files.vendor, ec)) files.vendor.clear();  // the page says the chart is missing
        return files;
    }
    error = "the web page's files are not there (looked in";
    for (const fs::path &dir : candidates) {
        // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict)
        // on `" " + dir.string()` in the mingw build.
        error += ' ';
        error += dir.string();
    }
    error += ")";
    return {};
}

}  // namespace host::web
