// audit_trail.cpp - the writer thread of audit_trail.h.
#include "audit_trail.h"

#include <chrono>
#include <filesystem>
#include <tuple>
#include <vector>

#include "audit_database.h"

namespace host::records {

namespace {

// Carries audit events from calling threads to one writer thread, which appends them in batches to
// a chained database, and reads them back for queries. A caller queues a pointer to an event on
// its own stack and sleeps until the writer has committed or refused the batch it went with.
// Opening prepares and prunes the database and reads the head before the writer starts; from then
// on the writer uses that connection until closing has joined it. Queries open a connection of
// their own, so they share just the settings and the key with the writer.
int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

AuditTrail::AuditTrail(AuditSettings settings) : settings_(std::move(settings)) {}

AuditTrail::~AuditTrail() { close(); }

// The reason is kept under the mutex because `record` reads it from other threads, and a later
// `record` then answers with why opening failed rather than a plain "closed".
bool AuditTrail::open(std::string &error) {
    if (open_database(error)) return true;
    std::lock_guard lock(mutex_);
    open_error_ = "the audit trail did not open: " + error;
    return false;
}

// Each step after the database is open closes it again on failure, and the thread starts last, so
// a false return leaves no writer running.
bool AuditTrail::open_database(std::string &error) {
    const std::filesystem::path dir = settings_.directory.empty() ? "." : settings_.directory;
    if (!load_audit_key((dir / audit_key_file).string(), true, key_, error)) return false;
    const std::string path = (dir / audit_database_file).string();
    if (error = db_.open(path); !error.empty()) return false;
    if (error = prepare_audit_database(db_); !error.empty()) {
        error = path + ": " + error;
        db_.close();
        return false;
    }
    if (settings_.keep_days > 0) {
        last_prune_ = Clock::now();
        const int64_t now = now_ms();
        // The product is 64-bit because keep_days is: 30 days give 2,592,000,000 ms, more than a
        // 32-bit integer holds.
        if (prune_audit(db_, key_, now - settings_.keep_days * 86'400'000, now, error) < 0) {
            error = path + ": pruning failed: " + error;
            db_.close();
            return false;
        }
    }
    if (settings_.max_bytes > 0 && prune_audit_to_size(db_, key_, settings_.max_bytes, now_ms(), error) < 0) {
        error = path + ": pruning failed: " + error;
        db_.close();
        return false;
    }
    // Read after both prunings, so that the head kept in memory describes the table as the writer
    // will find it.
    if (!audit_head(db_, head_seq_, head_mac_, error)) {
        error = path + ": " + error;
        db_.close();
        return false;
    }
    // All three marks start at the stored head: the next head is said when a new hundred is
    // reached, the size is next looked at 64 records on, and `close` can tell whether this run
    // added anything.
    last_said_seq_ = opened_seq_ = size_checked_seq_ = head_seq_;
    if (settings_.max_pages > 0) set_max_pages(settings_.max_pages);
    running_ = true;
    thread_ = std::thread([this] { writer(); });
    return true;
}

void AuditTrail::close() {
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        // Set under the mutex, so a `record` that gets the lock later is refused, while those
        // already queued are still written: the writer returns on an empty queue, not on the flag
        // alone.
        stopping_ = true;
    }
    work_.notify_all();
    thread_.join();
    running_ = false;
    // The head at each stop that added records (a run that recorded nothing
    // leaves the head said last time).
    if (head_seq_ != opened_seq_) say_head();
    // After the join, since the writer uses this connection up to its last batch.
    db_.close();
}

// Leaves a request without waking the writer; it takes effect with the next batch of records.
void AuditTrail::set_max_pages(int64_t pages) {
    std::lock_guard lock(mutex_);
    pages_request_ = pages;
}

bool AuditTrail::record(AuditEvent event, std::string &error) {
    // A zero time means "now", stamped before queueing so that the wait for the writer does not
    // shift it.
    if (event.time_ms == 0) event.time_ms = now_ms();
    // Lives on this thread's stack while the queue holds its address, so the function must not
    // return between the push and `done`.
    Pending pending{std::move(event), false, {}};
    std::unique_lock lock(mutex_);
    if (!running_ || stopping_) {
        error = open_error_.empty() ? "the audit trail is closed" : open_error_;
        return false;
    }
    // Counts the records not yet taken by the writer; a batch being written has already left the
    // queue.
    if (queue_.size() >= queue_limit) {
        error = "the audit trail is " + std::to_string(queue_limit) + " records behind";
        return false;
    }
    queue_.push_back(&pending);
    work_.notify_one();
    // All callers share one condition, so each wakes on any finished batch and checks its own
    // flag.
    done_.wait(lock, [&] { return pending.done; });
    error = pending.error;
    return error.empty();
}

void AuditTrail::writer() {
    std::vector<Pending *> batch;
    std::vector<AuditEvent> events;
    for (;;) {
        int64_t pages = -1;
        {
            std::unique_lock lock(mutex_);
            // Awake once an hour at least, for the retention of a long run.
            work_.wait_for(lock, std::chrono::hours(1), [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty() && stopping_) return;  // everything written
            if (queue_.empty()) {
                lock.unlock();
                prune_if_due();
                continue;
            }
            batch.assign(queue_.begin(), queue_.end());
            queue_.clear();
            // Takes the request and leaves -1 behind, so one request is applied once.
            std::swap(pages, pages_request_);
        }
        // Applied before the append, so the batch just taken already meets the new limit.
        if (pages >= 0) {
            const std::string sql = "PRAGMA max_page_count=" + std::to_string(pages ? pages : 1073741823);
            db_.exec(sql.c_str());
        }
        events.clear();
        for (Pending *p : batch) events.push_back(p->event);  // copies: a failed batch leaves the callers' events whole
        int64_t seq = 0;
        std::string mac;
        const std::string why = append_audit_records(db_, key_, events, seq, mac);
        // Speaks on a change of state: ten failing batches in a row give one complaint, and the
        // first good one after them gives one "writes again".
        if (!why.empty() && !failing_) {
            failing_ = true;
            if (settings_.complain)
                settings_.complain("plc-host: the audit trail cannot write (" + why +
                                   "): actions that need a record are refused until it can");
        } else if (why.empty() && failing_) {
            failing_ = false;
            if (settings_.say) settings_.say("audit: the audit trail writes again");
        }
        bool say = false;
        {
            std::lock_guard lock(mutex_);
            if (why.empty()) {
                head_seq_ = seq;
                head_mac_ = mac;
                // Integer division finds a crossed hundred even when a batch jumps over it: from
                // 198 to 205 the quotient goes from 1 to 2 and the head is said. A batch that
                // crosses several hundreds says it once.
                say = head_seq_ / head_every != last_said_seq_ / head_every;
            }
            // Once `done` is set and the lock released, a caller may return and its Pending is
            // gone, so the pointers in `batch` must not be used below this block.
            for (Pending *p : batch) {
                p->error = why;
                p->done = true;
            }
        }
        done_.notify_all();
        // Outside the block above because say_head locks the same mutex, which is not recursive.
        if (say) say_head();
        if (why.empty()) prune_by_size(seq);
    }
}

// Retention while plc-host runs for days: once a day, as at open.
void AuditTrail::prune_if_due() {
    if (settings_.keep_days <= 0 || Clock::now() - last_prune_ < std::chrono::hours(24)) return;
    // Moved before the attempt, so a failing prune is tried again after another day rather than at
    // each call.
    last_prune_ = Clock::now();
    const int64_t now = now_ms();
    std::string error;
    if (prune_audit(db_, key_, now - settings_.keep_days * 86'400'000, now, error) < 0 && settings_.complain)
        settings_.complain("plc-host: pruning the audit trail failed: " + error);
}

// Retention by size: looked at every `size_every` records, after the
// callers of the batch have their answer (a prune never delays a record).
void AuditTrail::prune_by_size(int64_t head_seq) {
    constexpr int64_t size_every = 64;
    // Measured as a distance, not a multiple of 64, because batches differ in size: after a look
    // at 1000 the next comes with the first batch that ends at 1064 or later.
    if (settings_.max_bytes <= 0 || head_seq - size_checked_seq_ < size_every) return;
    size_checked_seq_ = head_seq;
    std::string error;
    if (prune_audit_to_size(db_, key_, settings_.max_bytes, now_ms(), error) < 0 && settings_.complain)
        settings_.complain("plc-host: pruning the audit trail failed: " + error);
}

CommandResult AuditTrail::query(const AuditQuery &q, std::vector<AuditEntry> &out) const {
    AuditFilter filter{std::nullopt, std::nullopt, q.user, q.variable, q.limit};
    for (const auto &[text, field, name] : {std::tuple{&q.since, &filter.since_ms, "since"},
                                            std::tuple{&q.until, &filter.until_ms, "until"}}) {
        // An empty bound leaves the filter's field unset, which means no limit on that side.
        if (text->empty()) continue;
        *field = parse_utc(*text);
        if (!*field)
            return CommandResult::error(Status::bad_request, std::string("bad ") + name + " '" + *text +
                                                                 "': expected 2026-12-26, 2026-12-26T05:30[:00][Z] (UTC) or ms");
    }
    const std::filesystem::path dir = settings_.directory.empty() ? "." : settings_.directory;
    SqliteDatabase db;
    std::vector<AuditRecord> rows;
    std::string error;
    // The query runs only if the open succeeded, and both report through `error`, so the one check
    // below covers either failure.
    if (error = db.open((dir / audit_database_file).string(), true); error.empty()) query_audit(db, filter, rows, error);
    if (!error.empty()) return CommandResult::error(Status::failed, "the audit trail cannot be read: " + error);
    // Each record checked against its MAC, and against the one before it
    // where that is shown too: cheap (one HMAC a record) and enough to show
    // a record changed in the database.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The first row has no predecessor in the result and is checked by its MAC alone. A row
        // that fails is still returned, with the reason beside it.
        std::string broken = record_fault(key_, rows[i], i ? &rows[i - 1] : nullptr);
        out.push_back({rows[i].seq, format_utc_ms(rows[i].event.time_ms), rows[i].event, std::move(broken)});
    }
    return CommandResult::success(std::to_string(out.size()) + " records");
}

// Builds the line under the lock, so number and MAC belong to the same record, and calls out after
// releasing it, so slow output does not hold up callers of `record`.
void AuditTrail::say_head() {
    std::string line;
    {
        std::lock_guard lock(mutex_);
        last_said_seq_ = head_seq_;
        line = "audit: head of the chain: record " + std::to_string(head_seq_) + " mac " + head_mac_;
    }
    if (settings_.say) settings_.say(line);
}

}  // namespace host::records
