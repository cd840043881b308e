// host_on_pty.h - plc-host started on a new pseudo-terminal, as a person's
// terminal runs it: the pty's slave is its controlling terminal and all
// three standard streams; the test holds the master. POSIX only.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host_process.h"

namespace host_test {

struct PtyHost {
    int master = -1;  // -1 when no pty could be had
    pid_t pid = -1;   // -1 when plc-host could not be started
};

// Starts `plc-host ARGS...` in `dir` on a pty of `rows` x `cols`, TERM=xterm.
inline PtyHost start_host_on_pty(const std::filesystem::path &dir, unsigned short rows, unsigned short cols,
                                 const std::vector<std::string> &args) {
    PtyHost h;
    h.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (h.master < 0 || grantpt(h.master) != 0 || unlockpt(h.master) != 0) return h;
    winsize ws{rows, cols, 0, 0};
    ioctl(h.master, TIOCSWINSZ, &ws);
    const std::string slave = ptsname(h.master);
    // Made before fork: the child only execs.
    std::vector<std::string> all = {PLC_HOST_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    h.pid = fork();
    if (h.pid == 0) {
        setsid();
        int fd = open(slave.c_str(), O_RDWR);
        ioctl(fd, TIOCSCTTY, 0);
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        if (chdir(dir.c_str()) != 0) _exit(126);
        setenv("TERM", "xterm", 1);
        execv(PLC_HOST_PATH, argv.data());
        _exit(127);
    }
    return h;
}

}  // namespace host_test
