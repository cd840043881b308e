// mqtt_fleet.h - `plc-host fleet`: every PLC a broker knows, from the
// retained plc-veldra/ID/status and plc-veldra/ID/stats messages.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace host::mqtt {

struct FleetSettings {
    std::string url, ca_file;
    enum class Output { live, plain, json } output = Output::live;
    std::string sparkplug_group;  // --mqtt-group; empty: plc-veldra
};

// What is known of the PLCs; fed by the client thread, read by the main
// thread (every member function takes the lock).
class FleetView {
public:
    // The Sparkplug group whose edge nodes are listed too (before any take).
    void set_sparkplug_group(std::string group) { group_ = std::move(group); }
    // A message on plc-veldra/+/status or plc-veldra/+/stats, or on
    // spBv1.0/GROUP/NBIRTH/+ (online) or spBv1.0/GROUP/NDEATH/+ (offline
    // when its bdSeq is that of the last birth: a late will of an older
    // session says nothing of the new one); others are ignored.
    void take(std::string_view topic, std::span<const uint8_t> payload);
    // {"plcs":[{"id":...,"status":"online","cycles":...,"overruns":...,
    //   "execution_last_ns":...,"execution_mean_ns":...,"seconds_since_seen":...}]}
    std::string document(int64_t now_ms) const;
    // A header line, then one line per PLC: id, status, cycles, overruns,
    // execution time (last, µs), seconds since last seen ("-" when never).
    std::string table(int64_t now_ms) const;
    std::size_t size() const;

private:
    struct Plc {
        std::string status = "unknown";
        std::optional<uint64_t> cycles, overruns;
        std::optional<int64_t> exec_last_ns, exec_mean_ns, seen_ms;
        std::optional<uint64_t> bd_seq;  // of the last NBIRTH
    };
    void take_sparkplug(std::string_view type, const std::string &node, std::span<const uint8_t> payload);
    std::string group_;
    mutable std::mutex mutex_;
    std::map<std::string, Plc> plcs_;
};

// Runs the fleet view until a stop request (live, plain) or prints one JSON
// document after listening for a moment (json). Returns the exit code.
int run_fleet(const FleetSettings &settings);

}  // namespace host::mqtt
