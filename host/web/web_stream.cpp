// web_stream.cpp - the hub behind /api/stream: inbox, fan-out, status ticks.
// Threads and invariants: web_stream.h.
#include "web_stream.h"

#include "web_records_api.h"

#include <algorithm>
#include <bit>

namespace host::web {

std::string sse_event(std::string_view name, const json &data) {
    std::string text = "event: ";
    text += name;
    text += "\ndata: ";
    // Texts of the PLC are escaped to ASCII before they get here; replace
    // keeps a stray byte from ending the stream all the same.
    text += data.dump(-1, ' ', false, json::error_handler_t::replace);
    text += "\n\n";
    return text;
}

// ---- one client -----------------------------------------------------------------

bool StreamClient::push(const std::shared_ptr<const std::string> &text, std::chrono::steady_clock::time_point now) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        wake = wake_;
        if (ended_ || dropped()) return false;
        if (queue_.empty()) waiting_since_ = now;
        if (queue_.size() >= StreamHub::client_limit || queued_bytes_ + text->size() > StreamHub::client_byte_limit ||
            now - waiting_since_ > StreamHub::client_stall_limit) {  // (1), (2)
            dropped_.store(true, std::memory_order_relaxed);
            queue_.clear();
            queued_bytes_ = 0;
        } else {
            queue_.push_back(text);
            queued_bytes_ += text->size();
        }
    }
    ready_.notify_one();
    if (wake) wake();  // (4)
    return !dropped();
}

void StreamClient::end() {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        wake = wake_;
    }
    ready_.notify_one();
    if (wake) wake();
}

void StreamClient::on_ready(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    // Until now the session could not take (its response head was being
    // written): the wait that drops a client counts from here (2).
    if (wake) waiting_since_ = std::chrono::steady_clock::now();
    wake_ = std::move(wake);
}

StreamClient::Next StreamClient::take(std::string &out, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (wait.count() > 0) ready_.wait_for(lock, wait, [&] { return ended_ || dropped() || !queue_.empty(); });
    if (ended_ || dropped()) return Next::ended;  // (2), (3)
    if (queue_.empty()) return Next::idle;
    out.clear();
    out.reserve(queued_bytes_);
    for (auto &t : queue_) out += *t;
    queue_.clear();
    queued_bytes_ = 0;
    return Next::text;
}

// ---- the hub ----------------------------------------------------------------------

StreamHub::StreamHub(HostRuntime &runtime, std::function<void(const std::string &)> say)
    : runtime_(runtime), say_(std::move(say)) {}

StreamHub::~StreamHub() { stop(); }

void StreamHub::start() {
    subscriptions_.push_back(runtime_.subscribe_samples([this](const SampleEvent &e) { on_sample(e); }));
    subscriptions_.push_back(runtime_.subscribe_logs([this](const LogEntry &e) { on_log(e); }));
    thread_ = std::thread([this] { run(); });
    alarm_subscription_ = forward_alarm_transitions(*this);
}

void StreamHub::stop() {
    forget_alarm_transitions(std::exchange(alarm_subscription_, 0));
    for (auto id : subscriptions_) runtime_.unsubscribe(id);
    subscriptions_.clear();
    {
        std::lock_guard lock(inbox_mutex_);
        stopping_ = true;
    }
    inbox_ready_.notify_one();
    if (thread_.joinable()) thread_.join();
    std::vector<std::shared_ptr<StreamClient>> clients;
    {
        std::lock_guard lock(clients_mutex_);
        closed_ = true;
        clients.swap(clients_);
    }
    for (auto &c : clients) c->end();  // (3)
}

// Debug thread: copy and return.
void StreamHub::on_sample(const SampleEvent &event) {
    Inbox in{Inbox::Kind::sample, event.tick, {}, {}, {}, {}};
    in.rows.reserve(event.changed.size());
    for (uint32_t row : event.changed) in.rows.emplace_back(row, event.image.read(row));
    // A force or release changes no value by itself: the forced rows travel
    // with the first sample that shows them changed.
    std::bitset<variable_count> forced;
    for (uint32_t row = 0; row < variable_count; ++row) forced[row] = event.image.read(row).forced;
    if (forced != forced_) {
        forced_ = forced;
        in.forced.emplace();
        for (uint32_t row = 0; row < variable_count; ++row)
            if (forced[row]) in.forced->push_back(row);
    }
    {
        std::lock_guard lock(inbox_mutex_);
        if (inbox_.size() >= inbox_limit) {  // (1)
            inbox_.pop_front();
            inbox_overflow_ = true;
            ++inbox_lost_;
        }
        inbox_.push_back(std::move(in));
    }
    inbox_ready_.notify_one();
}

// Log thread: copy and return.
void StreamHub::on_log(const LogEntry &entry) {
    {
        std::lock_guard lock(inbox_mutex_);
        if (inbox_.size() >= inbox_limit) {  // (1)
            inbox_.pop_front();
            inbox_overflow_ = true;
            ++inbox_lost_;
        }
        inbox_.push_back(Inbox{Inbox::Kind::log, entry.tick, {}, {}, entry, {}});
    }
    inbox_ready_.notify_one();
}

void StreamHub::post(std::string event_text) {
    {
        std::lock_guard lock(inbox_mutex_);
        if (inbox_.size() >= inbox_limit) {  // (1)
            inbox_.pop_front();
            inbox_overflow_ = true;
            ++inbox_lost_;
        }
        Inbox in{Inbox::Kind::text, 0, {}, {}, {}, std::move(event_text)};
        inbox_.push_back(std::move(in));
    }
    inbox_ready_.notify_one();
}

void StreamHub::broadcast(const std::shared_ptr<const std::string> &text) {
    std::vector<std::string> dropped;  // said once the lock is let go
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(clients_mutex_);
        auto gone = std::remove_if(clients_.begin(), clients_.end(), [&](const std::shared_ptr<StreamClient> &c) {
            if (c->push(text, now)) return false;
            // A client that ended itself meanwhile is no drop.
            if (c->dropped()) dropped.push_back(c->peer());
            return true;
        });
        clients_.erase(gone, clients_.end());
    }
    for (const std::string &peer : dropped)
        said_drop(peer, "it took nothing for " + std::to_string(client_stall_limit.count()) + " s (or left " +
                            std::to_string(client_byte_limit >> 20) + " MiB untaken)");
}

void StreamHub::said_drop(const std::string &peer, const std::string &why) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    say_limited("web: stream client " + (peer.empty() ? std::string("?") : peer) + " dropped: " + why +
                " (it starts again from a snapshot when it reconnects)");
}

// At most one line per said_every: a client that reconnects and stalls
// again, or a machine that keeps the stream thread from running, does not
// fill the journal; what was held back is counted in the next line.
void StreamHub::say_limited(std::string line) {
    if (!say_) return;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(said_mutex_);
        if (last_said_ != std::chrono::steady_clock::time_point{} && now - last_said_ < said_every) {
            ++unsaid_;
            return;
        }
        last_said_ = now;
        if (unsaid_) line += " [" + std::to_string(std::exchange(unsaid_, 0)) + " more such lines held back]";
    }
    say_(line);
}

void StreamHub::append_event(std::string &pass, const Inbox &in) const {
    if (in.kind == Inbox::Kind::sample) {
        json changes = json::array();
        for (auto &[row, value] : in.rows) changes.push_back(change_json(row, value));
        json sample = {{"tick", in.tick}, {"changes", std::move(changes)}};
        if (in.forced) sample["forced"] = *in.forced;
        pass += sse_event("sample", sample);
    } else if (in.kind == Inbox::Kind::text) {
        pass += in.text;
    } else {
        pass += sse_event("log", log_json(in.entry));
    }
}

void StreamHub::sample_execution_time(uint64_t &last_cycles) {
    // The task monitor keeps min, mean and max; the histogram is made of the
    // last execution time seen at each poll, whenever a cycle ran since.
    const RuntimeStatus s = runtime_.status();
    if (s.cycles.cycles == last_cycles || s.cycles.cycles == 0) return;
    last_cycles = s.cycles.cycles;
    const uint64_t us = static_cast<uint64_t>(std::max<int64_t>(s.cycles.execution_last_ns, 0)) / 1000;
    const std::size_t bucket = us < 2 ? 0 : std::min<std::size_t>(std::bit_width(us) - 1, 15);
    std::lock_guard lock(histogram_mutex_);
    ++histogram_[bucket];
    ++histogram_samples_;
}

std::string StreamHub::status_text() const { return sse_event("status", status_json(runtime_.status(), figures())); }

void StreamHub::run() {
    using clock = std::chrono::steady_clock;
    uint64_t last_cycles = 0;
    auto next_poll = clock::now();
    auto next_status = clock::now() + std::chrono::seconds(1);
    for (;;) {
        std::deque<Inbox> batch;
        bool overflow = false;
        uint64_t lost = 0;
        {
            std::unique_lock lock(inbox_mutex_);
            inbox_ready_.wait_until(lock, std::min(next_poll, next_status), [&] { return stopping_ || !inbox_.empty(); });
            if (stopping_) return;
            batch.swap(inbox_);
            overflow = std::exchange(inbox_overflow_, false);
            lost = std::exchange(inbox_lost_, 0);
        }
        if (overflow) {
            // Every client would miss the events dropped from the inbox: each
            // starts again from a snapshot. The clients did nothing wrong (the
            // stream thread did not keep up): not counted as drops (1).
            std::size_t restarted = 0;
            {
                std::lock_guard lock(clients_mutex_);
                for (auto &c : clients_) c->end();
                restarted = clients_.size();
                clients_.clear();
            }
            overflows_.fetch_add(1, std::memory_order_relaxed);
            events_lost_.fetch_add(lost, std::memory_order_relaxed);
            say_limited("web: the stream fell behind: " + std::to_string(lost) + " events lost, " +
                        std::to_string(restarted) + " stream clients start again from a snapshot");
        }
        // The whole pass as one text, for every client (2).
        std::string pass;
        for (const Inbox &in : batch) append_event(pass, in);
        const auto now = clock::now();
        if (now >= next_poll) {
            sample_execution_time(last_cycles);
            next_poll = std::max(next_poll + poll_interval, now);
        }
        if (now >= next_status) {
            pass += status_text();
            next_status = std::max(next_status + std::chrono::seconds(1), now);
        }
        if (!pass.empty()) broadcast(std::make_shared<const std::string>(std::move(pass)));
    }
}

std::shared_ptr<StreamClient> StreamHub::connect(std::string peer) {
    const std::string status = status_text();
    auto client = std::make_shared<StreamClient>();
    client->peer_ = std::move(peer);
    std::lock_guard lock(clients_mutex_);
    if (closed_ || clients_.size() >= max_clients) return nullptr;
    // Under the lock, so that no event is broadcast between the snapshot and
    // the client's joining: every event after the snapshot reaches it. Events
    // of ticks up to the snapshot's may follow it; clients skip them.
    const uint32_t tick = runtime_.image().tick();
    std::array<RowValue, variable_count> rows;
    runtime_.image().read_all(rows);
    client->queue_.push_back(std::make_shared<const std::string>("retry: 2000\n\n"));
    client->queue_.push_back(std::make_shared<const std::string>(sse_event("snapshot", vars_json(rows, tick, runtime_.force_records(), runtime_.options().clock_times))));
    client->queue_.push_back(std::make_shared<const std::string>(status));
    for (const auto &t : client->queue_) client->queued_bytes_ += t->size();
    client->waiting_since_ = std::chrono::steady_clock::now();
    clients_.push_back(client);
    return client;
}

void StreamHub::disconnect(const std::shared_ptr<StreamClient> &client, bool stalled) {
    const bool was_dropped = client->dropped();
    client->end();
    {
        std::lock_guard lock(clients_mutex_);
        clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
    }
    // A write that never ended is a drop (2), unless its queue was dropped
    // (and counted) first.
    if (stalled && !was_dropped) said_drop(client->peer(), "a write of it did not end within the write deadline");
}

StreamFigures StreamHub::figures() const {
    StreamFigures f;
    {
        std::lock_guard lock(clients_mutex_);
        f.clients = clients_.size();
    }
    f.dropped = dropped_.load(std::memory_order_relaxed);
    f.overflows = overflows_.load(std::memory_order_relaxed);
    f.events_lost = events_lost_.load(std::memory_order_relaxed);
    std::lock_guard lock(histogram_mutex_);
    f.histogram = histogram_;
    f.histogram_samples = histogram_samples_;
    return f;
}

}  // namespace host::web
