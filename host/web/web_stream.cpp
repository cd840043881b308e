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

bool StreamClient::push(const std::shared_ptr<const std::string> &text) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        wake = wake_;
        if (ended_ || dropped()) return false;
        if (queue_.size() >= StreamHub::client_limit) {  // (2)
            dropped_.store(true, std::memory_order_relaxed);
            queue_.clear();
        } else {
            queue_.push_back(text);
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
    wake_ = std::move(wake);
}

StreamClient::Next StreamClient::take(std::string &out, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (wait.count() > 0) ready_.wait_for(lock, wait, [&] { return ended_ || dropped() || !queue_.empty(); });
    if (ended_ || dropped()) return Next::ended;  // (2), (3)
    if (queue_.empty()) return Next::idle;
    out.clear();
    for (auto &t : queue_) out += *t;
    queue_.clear();
    return Next::text;
}

// ---- the hub ----------------------------------------------------------------------

StreamHub::StreamHub(HostRuntime &runtime) : runtime_(runtime) {}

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
        }
        Inbox in{Inbox::Kind::text, 0, {}, {}, {}, std::move(event_text)};
        inbox_.push_back(std::move(in));
    }
    inbox_ready_.notify_one();
}

void StreamHub::broadcast(const std::shared_ptr<const std::string> &text) {
    std::lock_guard lock(clients_mutex_);
    auto full = std::remove_if(clients_.begin(), clients_.end(), [&](const std::shared_ptr<StreamClient> &c) {
        if (c->push(text)) return false;
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return true;
    });
    clients_.erase(full, clients_.end());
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
        {
            std::unique_lock lock(inbox_mutex_);
            inbox_ready_.wait_until(lock, std::min(next_poll, next_status), [&] { return stopping_ || !inbox_.empty(); });
            if (stopping_) return;
            batch.swap(inbox_);
            overflow = std::exchange(inbox_overflow_, false);
        }
        if (overflow) {
            // Every client would miss the events dropped from the inbox: drop
            // them all, so that each starts again from a snapshot.
            std::lock_guard lock(clients_mutex_);
            for (auto &c : clients_) c->end();
            dropped_.fetch_add(clients_.size(), std::memory_order_relaxed);
            clients_.clear();
        }
        for (const Inbox &in : batch) {
            if (in.kind == Inbox::Kind::sample) {
                json changes = json::array();
                for (auto &[row, value] : in.rows) changes.push_back(change_json(row, value));
                json sample = {{"tick", in.tick}, {"changes", std::move(changes)}};
                if (in.forced) sample["forced"] = *in.forced;
                broadcast(std::make_shared<const std::string>(sse_event("sample", sample)));
            } else if (in.kind == Inbox::Kind::text) {
                broadcast(std::make_shared<const std::string>(in.text));
            } else {
                broadcast(std::make_shared<const std::string>(sse_event("log", log_json(in.entry))));
            }
        }
        const auto now = clock::now();
        if (now >= next_poll) {
            sample_execution_time(last_cycles);
            next_poll = std::max(next_poll + poll_interval, now);
        }
        if (now >= next_status) {
            broadcast(std::make_shared<const std::string>(status_text()));
            next_status = std::max(next_status + std::chrono::seconds(1), now);
        }
    }
}

std::shared_ptr<StreamClient> StreamHub::connect() {
    const std::string status = status_text();
    auto client = std::make_shared<StreamClient>();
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
    clients_.push_back(client);
    return client;
}

void StreamHub::disconnect(const std::shared_ptr<StreamClient> &client) {
    client->end();
    std::lock_guard lock(clients_mutex_);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
}

StreamFigures StreamHub::figures() const {
    StreamFigures f;
    {
        std::lock_guard lock(clients_mutex_);
        f.clients = clients_.size();
    }
    f.dropped = dropped_.load(std::memory_order_relaxed);
    std::lock_guard lock(histogram_mutex_);
    f.histogram = histogram_;
    f.histogram_samples = histogram_samples_;
    return f;
}

}  // namespace host::web
