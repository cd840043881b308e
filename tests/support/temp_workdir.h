// temp_workdir.h - a fresh working directory for the duration of a test, so
// that retain files never land in the source or build tree.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace plc_test {

class TempWorkdir {
public:
    TempWorkdir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "plc-test-XXXXXX").string();
        char *made = mkdtemp(pattern.data());
        path_ = made ? made : "";
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
    ~TempWorkdir() {
        std::error_code ec;
        std::filesystem::current_path(previous_, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempWorkdir(const TempWorkdir &) = delete;
    TempWorkdir &operator=(const TempWorkdir &) = delete;

    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
    std::filesystem::path previous_;
};

}  // namespace plc_test
