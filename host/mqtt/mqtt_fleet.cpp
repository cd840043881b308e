// mqtt_fleet.cpp - the fleet view: a table of every PLC on a broker.
#include "mqtt_fleet.h"

#ifdef PLC_HOST_HAVE_SPARKPLUG
#include "sparkplug_payloads.h"
#endif

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "host_platform.h"
#include "mqtt_client.h"
#include "mqtt_topics.h"

namespace host::mqtt {

namespace {

using nlohmann::json;

int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// How long `--json` listens after subscribing: the retained messages come at
// once, and every running PLC's stats of this second are in by then.
constexpr std::chrono::milliseconds json_listen{1500};
constexpr std::chrono::seconds connect_limit{5};
// The first table waits for the broker's first message (the retained ones
// come in one burst, so a moment more takes the rest), or this long: never an
// empty table while retained data is on its way.
constexpr std::chrono::milliseconds first_table_limit{1500};
constexpr std::chrono::milliseconds first_burst{100};

}  // namespace

void FleetView::take_sparkplug(std::string_view type, const std::string &node, std::span<const uint8_t> payload) {
#ifdef PLC_HOST_HAVE_SPARKPLUG
    const auto bd = sparkplug::bd_seq_of(payload);
    std::lock_guard lock(mutex_);
    Plc &p = plcs_[node];
    if (type == "NBIRTH") {
        p.status = "online";
        p.bd_seq = bd;
    } else if (!p.bd_seq || !bd || *p.bd_seq == *bd) {
        p.status = "offline";
    }
#else
    (void)type, (void)node, (void)payload;
#endif
}

void FleetView::take(std::string_view topic, std::span<const uint8_t> payload) {
    if (!group_.empty()) {
        const std::string sp = "spBv1.0/" + group_ + "/";
        if (topic.substr(0, sp.size()) == sp) {
            std::string_view rest = topic.substr(sp.size());
            auto slash = rest.find('/');
            if (slash == std::string_view::npos) return;
            std::string_view type = rest.substr(0, slash), node = rest.substr(slash + 1);
            if ((type == "NBIRTH" || type == "NDEATH") && !node.empty() && node.find('/') == std::string_view::npos)
                take_sparkplug(type, std::string(node), payload);
            return;
        }
    }
    // plc-veldra/ID/status or plc-veldra/ID/stats
    const std::string root = std::string(fleet_root) + "/";
    if (topic.substr(0, root.size()) != root) return;
    std::string_view rest = topic.substr(root.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0) return;
    std::string id(rest.substr(0, slash));
    std::string_view what = rest.substr(slash + 1);
    std::string_view text(reinterpret_cast<const char *>(payload.data()), payload.size());
    std::lock_guard lock(mutex_);
    if (what == "status") {
        if (payload.empty()) {  // a retained message cleared: the PLC is gone from the broker
            plcs_.erase(id);
            return;
        }
        plcs_[id].status = text == status_online ? "online" : text == status_offline ? "offline" : "unknown";
    } else if (what == "stats") {
        json j = json::parse(text, nullptr, false);
        if (!j.is_object()) return;
        Plc &p = plcs_[id];
        auto u64 = [&](const char *key, std::optional<uint64_t> &out) {
            if (auto it = j.find(key); it != j.end() && it->is_number_unsigned()) out = it->get<uint64_t>();
        };
        auto i64 = [&](const char *key, std::optional<int64_t> &out) {
            if (auto it = j.find(key); it != j.end() && it->is_number_integer()) out = it->get<int64_t>();
        };
        u64("cycles", p.cycles);
        u64("overruns", p.overruns);
        i64("execution_last_ns", p.exec_last_ns);
        i64("execution_mean_ns", p.exec_mean_ns);
        i64("time_ms", p.seen_ms);
    }
}

std::size_t FleetView::size() const {
    std::lock_guard lock(mutex_);
    return plcs_.size();
}

std::string FleetView::document(int64_t now_ms) const {
    std::lock_guard lock(mutex_);
    nlohmann::json list = nlohmann::json::array();
    for (auto &[id, p] : plcs_) {
        nlohmann::json j;
        j["id"] = id;
        j["status"] = p.status;
        auto put = [&](const char *key, const auto &v) {
            if (v) j[key] = *v;
            else j[key] = nullptr;
        };
        put("cycles", p.cycles);
        put("overruns", p.overruns);
        put("execution_last_ns", p.exec_last_ns);
        put("execution_mean_ns", p.exec_mean_ns);
        if (p.seen_ms) j["seconds_since_seen"] = static_cast<double>(now_ms - *p.seen_ms) / 1000.0;
        else j["seconds_since_seen"] = nullptr;
        list.push_back(j);
    }
    nlohmann::json doc;
    doc["plcs"] = list;
    return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string FleetView::table(int64_t now_ms) const {
    std::lock_guard lock(mutex_);
    std::string out;
    char line[256];
    std::snprintf(line, sizeof line, "%-20s %-8s %12s %9s %10s %8s\n", "id", "status", "cycles", "overruns", "exec_us",
                  "seen_s");
    out += line;
    for (auto &[id, p] : plcs_) {
        auto num = [](const auto &v) { return v ? std::to_string(*v) : std::string("-"); };
        char exec[32] = "-", seen[32] = "-";
        if (p.exec_last_ns) std::snprintf(exec, sizeof exec, "%.1f", static_cast<double>(*p.exec_last_ns) / 1000.0);
        if (p.seen_ms) std::snprintf(seen, sizeof seen, "%.1f", static_cast<double>(now_ms - *p.seen_ms) / 1000.0);
        std::snprintf(line, sizeof line, "%-20s %-8s %12s %9s %10s %8s\n", id.c_str(), p.status.c_str(),
                      num(p.cycles).c_str(), num(p.overruns).c_str(), exec, seen);
        out += line;
    }
    return out;
}

int run_fleet(const FleetSettings &s) {
    ClientConfig config;
    std::string error;
    if (!parse_broker_url(s.url, std::getenv(password_variable), config.url, error)) {
        std::fprintf(stderr, "plc-host: %s\n", error.c_str());
        return 2;
    }
    if (!s.ca_file.empty() && !config.url.tls) {
        std::fprintf(stderr, "plc-host: --mqtt-ca needs an mqtts:// URL\n");
        return 2;
    }
    config.ca_file = s.ca_file;
    config.client_id = "plc-host-fleet-" + std::to_string(getpid());
    platform::take_stop_requests();

    FleetView view;
    const std::string group = s.sparkplug_group.empty() ? "plc-veldra" : s.sparkplug_group;
    view.set_sparkplug_group(group);
    std::atomic<bool> subscribed{false};
    std::atomic<bool> heard{false};
    std::mutex said_mutex;
    std::string said;  // the client's last line, for the error when --json cannot connect
    ClientEvents events;
    BrokerClient *client_ptr = nullptr;  // set before the client's thread starts
    events.connected = [&] {
        client_ptr->subscribe(std::string(fleet_root) + "/+/status", 1);
        client_ptr->subscribe(std::string(fleet_root) + "/+/stats", 0);
#ifdef PLC_HOST_HAVE_SPARKPLUG
        client_ptr->subscribe("spBv1.0/" + group + "/NBIRTH/+", 1);
        client_ptr->subscribe("spBv1.0/" + group + "/NDEATH/+", 1);
#endif
        subscribed.store(true);
    };
    events.message = [&](std::string_view topic, std::span<const uint8_t> payload, bool) {
        view.take(topic, payload);
        heard.store(true);
    };
    const bool json_out = s.output == FleetSettings::Output::json;
    events.say = [&](const std::string &line) {
        {
            std::lock_guard lock(said_mutex);
            said = line;
        }
        if (!json_out) std::fprintf(stderr, "%s\n", line.c_str());
    };
    BrokerClient client(std::move(config), std::move(events));
    client_ptr = &client;
    if (!client.start(error)) {
        std::fprintf(stderr, "plc-host: %s\n", error.c_str());
        return 1;
    }

    if (json_out) {
        auto limit = std::chrono::steady_clock::now() + connect_limit;
        while (!subscribed.load() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!subscribed.load()) {
            client.stop();
            std::lock_guard lock(said_mutex);
            std::fprintf(stderr, "plc-host: fleet: no connection to the broker within %lld s%s%s\n",
                         static_cast<long long>(connect_limit.count()), said.empty() ? "" : ": ", said.c_str());
            return 1;
        }
        std::this_thread::sleep_for(json_listen);
        client.stop();
        std::printf("%s\n", view.document(wall_ms()).c_str());
        return 0;
    }

    const bool live = s.output == FleetSettings::Output::live && platform::is_terminal(1);
    const auto first_limit = std::chrono::steady_clock::now() + first_table_limit;
    bool stop = false;
    while (!heard.load() && std::chrono::steady_clock::now() < first_limit && !stop)
        stop = platform::wait_for_stop(std::chrono::milliseconds(20));
    if (heard.load() && !stop) stop = platform::wait_for_stop(first_burst);
    while (!stop) {
        std::string table = view.table(wall_ms());
        if (live) std::printf("\x1b[H\x1b[2J%s", table.c_str());
        else std::printf("%s\n", table.c_str());
        std::fflush(stdout);
        stop = platform::wait_for_stop(std::chrono::seconds(1));
    }
    client.stop();
    platform::stop_finished();
    return 0;
}

}  // namespace host::mqtt
