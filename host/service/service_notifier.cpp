// service_notifier.cpp - sd_notify from a thread of its own.
#include "service_notifier.h"

#include <chrono>
#include <cstdlib>

#if defined(PLC_HOST_HAVE_SYSTEMD)
#include <systemd/sd-daemon.h>
#endif

namespace host {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;

void notify(const std::string &text) {
#if defined(PLC_HOST_HAVE_SYSTEMD)
    sd_notify(0, text.c_str());
#else
    (void)text;
#endif
}

// Half the watchdog interval systemd asked for; zero when it asked for none.
microseconds watchdog_ping_interval() {
#if defined(PLC_HOST_HAVE_SYSTEMD)
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) return microseconds(usec / 2);
#endif
    return microseconds(0);
}

}  // namespace

bool ServiceNotifier::wanted() {
#if defined(PLC_HOST_HAVE_SYSTEMD)
    const char *socket = std::getenv("NOTIFY_SOCKET");
    return socket && *socket;
#else
    return false;
#endif
}

void ServiceNotifier::start(Probe probe) {
    if (!wanted() || thread_.joinable()) return;
    probe_ = std::move(probe);
    stop_ = false;
    thread_ = std::thread([this] { run(); });
}

void ServiceNotifier::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    notify("STOPPING=1");
}

void ServiceNotifier::run() {
    const microseconds ping = watchdog_ping_interval();
    // Wakes often enough for READY=1 soon after the first cycle and for the
    // pings; the status line goes out every 2 s.
    const auto step = ping.count() > 0 ? std::min<clock_type::duration>(ping, milliseconds(100)) : milliseconds(100);
    bool ready = false;
    uint64_t pinged_at = 0;  // cycle count at the last ping
    auto next_ping = clock_type::now() + ping;
    auto next_status = clock_type::now();
    std::unique_lock lock(mutex_);
    while (!stop_) {
        lock.unlock();
        const uint64_t cycles = probe_.cycles();
        const auto now = clock_type::now();
        if (!ready && cycles > 0) {
            notify("READY=1\nSTATUS=" + probe_.status());
            ready = true;
            next_status = now + std::chrono::seconds(2);
        }
        if (ready && now >= next_status) {
            notify("STATUS=" + probe_.status());
            next_status = now + std::chrono::seconds(2);
        }
        if (ping.count() > 0 && now >= next_ping) {
            // A PLC whose count stands still gets no ping; one stopped by
            // the user is not hung.
            if (cycles != pinged_at || probe_.stopped()) notify("WATCHDOG=1");
            pinged_at = cycles;
            next_ping = now + ping;
        }
        lock.lock();
        wake_.wait_for(lock, step, [this] { return stop_; });
    }
}

}  // namespace host
