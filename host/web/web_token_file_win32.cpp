// web_token_file_win32.cpp - the web token file on Windows: read unless it is
// a link or not a regular file; made with a DACL that lets only its owner in
// (in place of mode 0600), written to a part file and moved over the name.
#include "web_token_file.h"

#include <windows.h>
#include <sddl.h>

#include <fstream>
#include <iterator>

#include "web_access.h"

namespace host::web {

namespace {

std::string last_error() { return "Windows error " + std::to_string(GetLastError()); }

// Writes the token under FILE.part and only then moves it to `file`, so a failure midway leaves no
// half-written token under the real name.
bool write_token(const std::string &kind, const std::filesystem::path &file, const std::string &token, std::string &error) {
    const std::string part = file.string() + ".part";
    // A part file left by an interrupted run would make CREATE_NEW fail below; the result is
    // ignored because usually there is none.
    DeleteFileA(part.c_str());
    // Protected DACL, full access for the owner only.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;FA;;;OW)", SDDL_REVISION_1, &descriptor, nullptr))
        return error = token_file_error(kind, file, last_error()), false;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    // CREATE_NEW matters for the DACL too: the security attributes apply only to a file this call
    // creates, not to one it opens.
    HANDLE h = CreateFileA(part.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    LocalFree(descriptor);
    if (h == INVALID_HANDLE_VALUE) return error = token_file_error(kind, part, last_error()), false;
    const std::string text = token + "\n";
    DWORD written = 0;
    // Flushed before the move, so the final name does not appear ahead of its contents; 64 digits
    // make 65 bytes with the newline.
    const bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                    written == text.size() && FlushFileBuffers(h);
    // Must come before the move: the handle was opened with share mode 0, which blocks a rename.
    CloseHandle(h);
    if (!ok || !MoveFileExA(part.c_str(), file.string().c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = token_file_error(kind, file, last_error());
        DeleteFileA(part.c_str());
        return false;
    }
    return true;
}

}  // namespace

// Use `token` only on true; a refused file's text may still be in it.
bool load_or_make_token_file(const std::filesystem::path &file, const std::string &kind, std::string &token,
                             std::string &error) {
    const DWORD attributes = GetFileAttributesA(file.string().c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // Only a missing file leads to a new token; a missing directory gives ERROR_PATH_NOT_FOUND
        // and is refused.
        if (GetLastError() != ERROR_FILE_NOT_FOUND) return error = token_file_error(kind, file, last_error()), false;
        token = random_secret();
        return write_token(kind, file, token, error);
    }
    // GetFileAttributesA describes the link itself, not its target.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return error = token_file_error(kind, file, "a symbolic link"), false;
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return error = token_file_error(kind, file, "not a regular file"), false;
    std::ifstream in(file, std::ios::binary);
    token.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Catches a failed open, which sets failbit; an empty file passes here and is refused by
    // valid_token_text.
    if (!in.good() && !in.eof()) return error = token_file_error(kind, file, "cannot be read"), false;
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    if (!valid_token_text(token)) return error = token_file_error(kind, file, "holds no valid token (at least 16 of A-Z a-z 0-9 - _ . ~)"), false;
    return true;
}

}  // namespace host::web
