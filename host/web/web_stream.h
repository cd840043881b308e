// web_stream.h - live changes for the clients of /api/stream (Server-Sent Events).
//
// Threads and what they may do:
//   debug thread  the sample subscriber: copies the changed rows out of the
//                 process image into the hub's inbox and returns (no JSON, no
//                 socket, one short lock);
//   log thread    the log subscriber: the same with the entry;
//   stream thread the hub's own: turns the inbox into event texts, once for
//                 all clients, hands each client a shared copy, sends the
//                 status once a second and samples the execution time for the
//                 histogram;
//   HTTP session  one per connected client, on the server's I/O threads: told
//                 by its wake-up call that texts are there, it takes them and
//                 writes them to the socket without waiting; a slow socket
//                 holds no thread, only its own queue.
//
// Invariants:
//   (1) every queue is bounded: the inbox at inbox_limit events (beyond that
//       the oldest are dropped, and every client starts again from a snapshot,
//       since each would miss them: said and counted as an overflow); each
//       client at client_limit texts and client_byte_limit bytes not taken;
//   (2) a client is dropped only for what it did not take: its queue over
//       the bounds of (1), texts waiting untaken for client_stall_limit, or
//       a write of its own that did not end within the session's write
//       deadline. It is marked, takes nothing more, and its
//       session ends the response at its next turn; the drop is counted and
//       said. The page reconnects and starts from a fresh snapshot. The
//       events of one pass of the stream thread go to a client as one text,
//       so that a burst, or a stream thread that ran late, counts once
//       against the bound whatever the number of events: a client that
//       keeps reading is never dropped by how the events bunch up;
//   (3) after stop() no client takes another text, and every client's
//       wake-up has been called once more so that its session ends.
//   (4) the wake-up call is made with no lock of the client held; it must
//       only post work to the session (never write or take on the caller's
//       thread). The hub never waits on a client: what one client does not
//       take costs the others nothing but the shared texts it still holds.
#pragma once

#include <array>
#include <bitset>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host_runtime.h"
#include "web_json.h"

namespace host::web {

class StreamClient {
public:
    enum class Next { text, idle, ended };
    // Session: waits at most `wait` for texts (zero: not at all); `out` gets
    // all that are queued.
    Next take(std::string &out, std::chrono::milliseconds wait);
    // Session: `wake` is called after every push, drop and end from now on (4).
    void on_ready(std::function<void()> wake);
    bool dropped() const { return dropped_.load(std::memory_order_relaxed); }
    const std::string &peer() const { return peer_; }  // "ADDR:PORT", for what is said of it

private:
    friend class StreamHub;
    // Stream thread: false when the client is dropped now (2), or has ended.
    bool push(const std::shared_ptr<const std::string> &text, std::chrono::steady_clock::time_point now);
    void end();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    std::size_t queued_bytes_ = 0;  // of queue_, under mutex_
    std::chrono::steady_clock::time_point waiting_since_{};  // of the oldest text in queue_, under mutex_
    std::function<void()> wake_;  // under mutex_, called without it
    std::string peer_;            // set before the client is shared
    bool ended_ = false;
    std::atomic<bool> dropped_{false};
};

class StreamHub {
public:
    static constexpr std::size_t max_clients = 32;
    // Texts are passes of the stream thread (2), shared by every client:
    // what a stalled client holds is the texts the others have long taken.
    static constexpr std::size_t client_limit = 1024;
    static constexpr std::size_t client_byte_limit = 4 << 20;  // a full inbox of large samples fits
    static constexpr auto client_stall_limit = std::chrono::seconds(5);
    static constexpr std::size_t inbox_limit = 1024;
    static constexpr auto said_every = std::chrono::seconds(10);  // drops and overflows: one line at most
    static constexpr auto poll_interval = std::chrono::milliseconds(50);

    // `say`: where drops and overflows are said (may be empty); any thread.
    explicit StreamHub(HostRuntime &runtime, std::function<void(const std::string &)> say = {});
    ~StreamHub();
    StreamHub(const StreamHub &) = delete;
    StreamHub &operator=(const StreamHub &) = delete;

    void start();  // subscribes and starts the stream thread
    void stop();   // unsubscribes, ends every client, joins the thread; idempotent

    // HTTP worker: a new client of `peer` ("ADDR:PORT") with its first text
    // (the snapshot) queued, or null when max_clients are connected or the
    // hub has stopped.
    std::shared_ptr<StreamClient> connect(std::string peer = {});
    // Session: the client's connection ended; `stalled` when a write of it
    // did not end within the write deadline (a drop, (2)).
    void disconnect(const std::shared_ptr<StreamClient> &client, bool stalled = false);

    StreamFigures figures() const;

    // Any thread: an event text made elsewhere (the alarm transitions) for
    // every client, through the inbox like the others (1).
    void post(std::string event_text);

private:
    struct Inbox {
        enum class Kind { sample, log, text } kind;
        uint32_t tick = 0;
        std::vector<std::pair<uint32_t, RowValue>> rows;
        std::optional<std::vector<uint32_t>> forced;  // the forced rows, when they changed
        LogEntry entry;
        std::string text;  // Kind::text
    };
    void on_sample(const SampleEvent &event);
    void on_log(const LogEntry &entry);
    void run();
    void broadcast(const std::shared_ptr<const std::string> &text);
    void append_event(std::string &pass, const Inbox &in) const;
    // Counts and says one drop of `peer` (why: what it left untaken).
    void said_drop(const std::string &peer, const std::string &why);
    void say_limited(std::string line);
    void sample_execution_time(uint64_t &last_cycles);
    std::string status_text() const;

    HostRuntime &runtime_;
    std::vector<HostRuntime::Subscription> subscriptions_;
    uint64_t alarm_subscription_ = 0;
    std::bitset<variable_count> forced_;  // debug thread only: the forced rows of the last sample
    std::thread thread_;

    std::mutex inbox_mutex_;
    std::condition_variable inbox_ready_;
    std::deque<Inbox> inbox_;
    bool stopping_ = false;   // under inbox_mutex_
    bool inbox_overflow_ = false;

    mutable std::mutex clients_mutex_;
    std::vector<std::shared_ptr<StreamClient>> clients_;
    bool closed_ = false;     // under clients_mutex_
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> overflows_{0};    // passes that found the inbox overflowed
    std::atomic<uint64_t> events_lost_{0};  // events dropped from the full inbox
    uint64_t inbox_lost_ = 0;               // under inbox_mutex_: since the last pass

    std::function<void(const std::string &)> say_;
    std::mutex said_mutex_;
    std::chrono::steady_clock::time_point last_said_{};  // under said_mutex_
    uint64_t unsaid_ = 0;                                // lines held back since, under said_mutex_

    mutable std::mutex histogram_mutex_;
    std::array<uint64_t, 16> histogram_{};
    uint64_t histogram_samples_ = 0;
};

// "event: NAME\ndata: JSON\n\n"
std::string sse_event(std::string_view name, const json &data);

}  // namespace host::web
