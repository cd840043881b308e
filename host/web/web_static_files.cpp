// web_static_files.cpp - reading the page's files without following links.
#include "web_static_files.h"

#include <vector>

#include "web_file_reader.h"

namespace host::web {

namespace {

// Turns a request path into a file's bytes and a response. serve_page_file picks the folder and
// the relative path, read_regular_file_below splits that path into names and hands them with the
// size limit to the reader, and content_type_of labels the result from the same relative path.
// Nothing is kept between requests, and a refused path and an unreadable file end in the same 404.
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
    // The compare is case-sensitive and looks at the end only: "app.js.map" is JSON, "LOGO.PNG"
    // falls through to the default.
    for (const Kind &k : kinds)
        if (name.size() >= k.extension.size() && name.substr(name.size() - k.extension.size()) == k.extension) return k.type;
    return "application/octet-stream";
}

bool read_regular_file_below(const std::string &folder, std::string_view relative, std::string &out) {
    std::vector<std::string_view> names;
    // "dist/uPlot.min.css" gives "dist", then "uPlot.min.css"; a doubled slash gives an empty
    // name, which plain_name refuses.
    while (!relative.empty()) {
        const std::size_t slash = relative.find('/');
        std::string_view name = relative.substr(0, slash);
        if (!plain_name(name)) return false;
        names.push_back(name);
        relative = slash == std::string_view::npos ? std::string_view{} : relative.substr(slash + 1);
        // Without this the loop would simply end and "dir/" would pass as "dir".
        if (slash != std::string_view::npos && relative.empty()) return false;  // "dir/"
    }
    if (names.empty()) return false;
    return read_file_without_links(folder, names, max_file_bytes, out);
}

void serve_page_file(const PageFiles &files, const HttpRequest &req, HttpResponse &res) {
    std::string_view path = req.path;
    std::string folder = files.page;
    std::string_view relative;
    if (path == "/") {
        relative = "index.html";
    } else if (path.substr(0, vendor_prefix.size()) == vendor_prefix && !files.vendor.empty()) {
        // With no vendor folder set, such a path is looked up below the page folder instead.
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
    // relative views the request path or a literal, not body, so it stays valid after the move.
    res.set_content(std::move(body), std::string(content_type_of(relative)));
}

}  // namespace host::web
