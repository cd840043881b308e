// audit_trail.h - the audit trail of a running plc-host: an AuditSink whose
// records go to audit.db through a writer thread of its own.
//
// CONTRACT
//   - `record` (any thread, blocks): queues the event and waits until the
//     writer has committed it (synchronous=FULL: on disk) or failed. The
//     writer commits whatever is queued in one transaction, so a burst of
//     commands from several front ends costs one fsync per batch, at most
//     one per record.
//   - A failing database (a full disk, an I/O error) fails the records
//     queued then; plc-host goes on (commands that need a record are
//     refused). The failure is said once, and once when it works again.
//   - The head of the chain (sequence number and MAC) is said every 100
//     records and at `close`.
//   - At most `queue_limit` records wait at once; beyond that `record`
//     fails at once rather than queue without bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "audit_chain.h"
#include "audit_sink.h"
#include "sqlite_database.h"

namespace host::records {

struct AuditSettings {
    std::string directory;  // where audit.db and audit.key are (the work directory)
    int64_t keep_days = 0;  // 0: keep every record
    std::function<void(const std::string &)> say;       // the head, "works again"
    std::function<void(const std::string &)> complain;  // the failure
    int64_t max_pages = 0;  // tests: a database that fills up after this many pages (SQLITE_FULL)
    int64_t max_bytes = 0;  // the oldest records go while the trail holds more (0: no limit)
};

class AuditTrail final : public AuditSink {
public:
    static constexpr std::size_t queue_limit = 4096;
    static constexpr int64_t head_every = 100;

    explicit AuditTrail(AuditSettings settings);
    ~AuditTrail() override;  // closes
    AuditTrail(const AuditTrail &) = delete;
    AuditTrail &operator=(const AuditTrail &) = delete;

    // Opens the database (made when missing), reads or makes the key, prunes
    // by age, starts the writer. False with `error` set; nothing runs then,
    // and every `record` fails with that error (plc-host runs on and refuses
    // what needs a record).
    bool open(std::string &error);
    // Writes what is queued, stops the writer, says the head. Idempotent.
    void close();

    bool record(AuditEvent event, std::string &error) override;
    // On a connection of its own (WAL: readers never wait for the writer).
    CommandResult query(const AuditQuery &query, std::vector<AuditEntry> &out) const override;

    // Tests: a page limit for the database while it runs (0: none).
    void set_max_pages(int64_t pages);

private:
    struct Pending {
        AuditEvent event;
        bool done = false;
        std::string error;  // empty: committed
    };
    bool open_database(std::string &error);
    void prune_if_due();
    void prune_by_size(int64_t head_seq);
    void writer();
    void say_head();

    AuditSettings settings_;
    AuditKey key_{};
    SqliteDatabase db_;  // the writer thread's, after open
    std::thread thread_;

    std::mutex mutex_;  // guards everything below
    std::condition_variable work_, done_;
    std::deque<Pending *> queue_;
    bool stopping_ = false, running_ = false;
    int64_t pages_request_ = -1;  // a page limit to apply, -1: none pending
    int64_t head_seq_ = 0, last_said_seq_ = 0, opened_seq_ = 0;
    std::string head_mac_;
    bool failing_ = false;  // writer thread only
    using Clock = std::chrono::steady_clock;
    Clock::time_point last_prune_{};  // writer thread only (open before it starts)
    int64_t size_checked_seq_ = 0;    // writer thread only: the head when the size was last looked at
    std::string open_error_;  // why `open` failed, for `record`
};

}  // namespace host::records
