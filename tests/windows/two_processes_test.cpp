// Two processes, each with its own copy of PLC_Veldra.dll, cycling at once.
// Each PLC's cycle timer must be its own: a timer shared between processes
// (as one created under a fixed name would be) lets one PLC's re-arming stop
// the other and splits the expiries between them.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr DWORD answer_limit_ms = 20'000;

// A plc_cycle_child process, spoken to over pipes; every read is bounded.
class Child {
public:
    Child(const fs::path &library, const fs::path &workdir) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE child_in = nullptr, child_out = nullptr;
        if (!CreatePipe(&child_in, &in_, &inherit, 0) || !CreatePipe(&out_, &child_out, &inherit, 0)) return;
        SetHandleInformation(in_, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = child_in;
        startup.hStdOutput = child_out;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        std::string command = "\"" PLC_CHILD_PATH "\" \"" + library.string() + "\"";
        PROCESS_INFORMATION info{};
        std::string dir = workdir.string();
        if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, dir.c_str(), &startup,
                           &info)) {
            process_ = info.hProcess;
            CloseHandle(info.hThread);
        }
        CloseHandle(child_in);
        CloseHandle(child_out);
    }
    ~Child() {
        if (process_) {
            if (WaitForSingleObject(process_, answer_limit_ms) != WAIT_OBJECT_0) TerminateProcess(process_, 1);
            CloseHandle(process_);
        }
        if (in_) CloseHandle(in_);
        if (out_) CloseHandle(out_);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    bool running() const { return process_ != nullptr; }

    void send(const char *command) {
        std::string line = std::string(command) + "\n";
        DWORD written = 0;
        WriteFile(in_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }

    // The rest of the next line that starts with `keyword` ("" and a test
    // failure when none comes in time). Other lines (messages of the
    // library) are skipped.
    std::string answer(const std::string &keyword) {
        ULONGLONG end = GetTickCount64() + answer_limit_ms;
        for (;;) {
            size_t newline;
            while ((newline = buffer_.find('\n')) != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.compare(0, keyword.size(), keyword) == 0) return line.substr(keyword.size());
            }
            DWORD available = 0;
            if (!PeekNamedPipe(out_, nullptr, 0, nullptr, &available, nullptr)) break;  // the child ended
            if (available > 0) {
                std::string chunk(available, '\0');
                DWORD got = 0;
                if (!ReadFile(out_, chunk.data(), available, &got, nullptr)) break;
                buffer_.append(chunk, 0, got);
            } else if (GetTickCount64() > end) {
                break;
            } else {
                Sleep(1);
            }
        }
        ADD_FAILURE() << "no \"" << keyword << "\" answer from the child";
        return "";
    }

    uint32_t tick() {
        send("tick");
        // (Appended, not "0" + answer(): GCC 12 at -O3 reports a false -Wrestrict there.)
        return static_cast<uint32_t>(std::stoul(std::string("0").append(answer("tick "))));
    }

    // Asks for the tick until it reaches `target` (bounded).
    bool reaches(uint32_t target) {
        ULONGLONG end = GetTickCount64() + answer_limit_ms;
        while (tick() < target) {
            if (GetTickCount64() > end) return false;
            Sleep(2);
        }
        return true;
    }

private:
    HANDLE process_ = nullptr;
    HANDLE in_ = nullptr;   // our end of the child's standard input
    HANDLE out_ = nullptr;  // our end of the child's standard output
    std::string buffer_;
};

// A fresh directory holding a copy of the library.
struct LibraryCopy {
    fs::path dir;
    fs::path library;
    explicit LibraryCopy(const char *name) {
        dir = fs::temp_directory_path() / ("plc-two-processes-" + std::to_string(GetCurrentProcessId()) + "-" + name);
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::create_directories(dir);
        library = dir / "PLC_Veldra.dll";
        fs::copy_file(PLC_LIBRARY_PATH, library, ec);
        EXPECT_FALSE(ec) << "cannot copy the library: " << ec.message();
    }
    ~LibraryCopy() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

struct Stopped {
    uint32_t tick = 0;
    int shutdown = 0;
};

Stopped stop(Child &child) {
    child.send("stop");
    Stopped s;
    std::sscanf(child.answer("stopped ").c_str(), "%u %d", &s.tick, &s.shutdown);
    return s;
}

TEST(TwoProcesses, EachLibraryCopyCyclesOnATimerOfItsOwn) {
    LibraryCopy copy_a("a"), copy_b("b");
    Child a(copy_a.library, copy_a.dir);
    Child b(copy_b.library, copy_b.dir);
    ASSERT_TRUE(a.running() && b.running()) << "cannot start " PLC_CHILD_PATH;
    ASSERT_EQ(a.answer("started "), "0");
    ASSERT_EQ(b.answer("started "), "0");

    // Both cycle at once.
    uint32_t a0 = a.tick(), b0 = b.tick();
    EXPECT_TRUE(a.reaches(a0 + 25)) << "a does not cycle";
    EXPECT_TRUE(b.reaches(b0 + 25)) << "b does not cycle";
    EXPECT_TRUE(a.reaches(a0 + 50)) << "a stopped cycling";

    // Park a's timer an hour ahead: b, on its own timer, goes on cycling.
    a.send("park");
    a.answer("parked");
    uint32_t b1 = b.tick();
    ASSERT_TRUE(b.reaches(b1 + 25)) << "parking a's timer stopped b";
    // Any cycle of a that was under way at the park is over by now.
    uint32_t a_parked = a.tick();
    uint32_t b2 = b.tick();
    ASSERT_TRUE(b.reaches(b2 + 25)) << "b stopped cycling";
    EXPECT_EQ(a.tick(), a_parked) << "a cycled on a timer it had parked";

    // Each stop ends its own PLC only, after exactly one final cycle.
    Stopped sa = stop(a);
    EXPECT_EQ(sa.tick, a_parked + 1);
    EXPECT_EQ(sa.shutdown, 1);
    uint32_t b3 = b.tick();
    EXPECT_TRUE(b.reaches(b3 + 10)) << "stopping a stopped b";
    Stopped sb = stop(b);
    EXPECT_GT(sb.tick, b3 + 10);
    EXPECT_EQ(sb.shutdown, 1);
}

}  // namespace
