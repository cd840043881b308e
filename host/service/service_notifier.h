// service_notifier.h - telling systemd how the service stands.
//
// Under systemd (NOTIFY_SOCKET set, Type=notify) a thread of its own sends:
//   READY=1      once the PLC has run its first cycle;
//   STATUS=...   a short line (cycles, overruns, front ends), every 2 s;
//   WATCHDOG=1   at half the unit's WatchdogSec, and only while the PLC's
//                cycle count has advanced since the last one (or the PLC is
//                stopped on purpose), so that a PLC thread that hangs stops
//                the pings and systemd restarts the service;
//   STOPPING=1   when plc-host begins to stop.
// Without NOTIFY_SOCKET, or in a build without libsystemd, it does nothing.
//
// Threads: start/stop on the main thread; the probe's functions run on the
// notifier's thread and must not block (they read the task monitor).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace host {

class ServiceNotifier {
public:
    struct Probe {
        std::function<uint64_t()> cycles;       // cycles run so far
        std::function<bool()> stopped;          // the PLC is stopped on purpose (the `stop` command)
        std::function<std::string()> status;    // the STATUS= line
    };

    ~ServiceNotifier() { stop(); }

    // Whether systemd listens (NOTIFY_SOCKET set and libsystemd built in).
    static bool wanted();
    void start(Probe probe);
    // Sends STOPPING=1 and ends the thread.
    void stop();

private:
    void run();
    Probe probe_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
};

}  // namespace host
