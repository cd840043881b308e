// modbus_server.cpp - the Modbus TCP server's thread: clients, frames, answers.
//
// Threads and invariants:
//   (1) Once start() has started the thread, the listening socket, the client
//       sockets, the libmodbus context and its mapping are touched by the
//       server thread alone; stop() frees them after joining it.
//   (2) The map is never changed after the constructor: decoding reads it
//       without a lock.
//   (3) The server thread never waits on a client. It hands a frame to
//       libmodbus only once the whole frame is in the socket's buffer (the
//       MBAP header's length says how long it is; SO_RCVLOWAT keeps poll
//       from waking for less), so modbus_receive returns at once; answers are
//       sent on non-blocking sockets, and a client whose buffer is full is
//       closed rather than waited for. Commands only edit the session's
//       wanted state and return.
//   (4) The counters are atomics written by the server thread, read by any.
#include "modbus_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "modbus_notice_tally.h"
#include "modbus_registers.h"
#include "modbus_request.h"

namespace host::modbus {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t mbap_size = 7;  // transaction, protocol, length, unit
constexpr std::size_t max_adu = MODBUS_TCP_MAX_ADU_LENGTH;

struct Client {
    int fd = -1;
    Origin origin;                          // "modbus 127.0.0.1:40312"
    std::string address;                    // the peer's address without its port
    Clock::time_point last;                 // connected or last request answered
    bool requested = false;                 // has sent a request
    std::optional<Clock::time_point> partial_since;  // a frame begun, not complete
    int lowat = 1;                          // SO_RCVLOWAT now set on fd
    bool said = true;                       // its "connected" line was said (else counted)
};

// Text of a socket address: "127.0.0.1:40312", "[::1]:40312".
std::string socket_text(const sockaddr_storage &addr) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (addr.ss_family == AF_INET) {
        auto &a = reinterpret_cast<const sockaddr_in &>(addr);
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
    }
    auto &a = reinterpret_cast<const sockaddr_in6 &>(addr);
    inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    return std::string("[").append(text).append("]:").append(std::to_string(ntohs(a.sin6_port)));
}

// The peer's address alone, without brackets or port, for the allow-list.
std::string peer_address(const std::string &peer) {
    std::string a = address_of(peer);
    if (a.size() >= 2 && a.front() == '[') a = a.substr(1, a.size() - 2);
    return a;
}

std::string peer_name(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) return "?";
    return socket_text(addr);
}

// An exception answer built here rather than by libmodbus, whose function
// code field would wrap for a request's code of 0x80 and up (0x80 + 0x80 is
// 0x00): the answer's code is the request's with its top bit set.
bool send_exception(int fd, const uint8_t *query, Exception e) {
    const uint8_t answer[9] = {query[0], query[1], 0, 0, 0, 3, query[6], static_cast<uint8_t>(query[7] | 0x80),
                               static_cast<uint8_t>(e)};
    return send(fd, answer, sizeof answer, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof answer);
}


}  // namespace

struct ModbusServer::State {
    ModbusMap map;
    ServerOptions options;
    modbus_t *ctx = nullptr;
    modbus_mapping_t *mapping = nullptr;
    int listen_fd = -1, wake_fd = -1;
    std::vector<Client> clients;
    std::map<std::string, Clock::time_point> refused_at;  // server thread: last refusal said, per address
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> requests{0}, exceptions{0}, accepted{0}, refused{0}, dropped{0};

    void close_all() {
        for (Client &c : clients) ::close(c.fd);
        clients.clear();
        if (listen_fd >= 0) ::close(listen_fd);
        if (wake_fd >= 0) ::close(wake_fd);
        listen_fd = wake_fd = -1;
        if (mapping) modbus_mapping_free(mapping);
        mapping = nullptr;
        if (ctx) {
            modbus_set_socket(ctx, -1);  // the sockets are ours to close, above
            modbus_free(ctx);
        }
        ctx = nullptr;
    }
    ~State() { close_all(); }
};

ModbusServer::ModbusServer(HostRuntime &runtime, ModbusMap map, ServerOptions options, Notice notice)
    : runtime_(runtime), notice_(std::move(notice)), state_(std::make_unique<State>()) {
    state_->map = std::move(map);
    state_->options = std::move(options);
}

ModbusServer::~ModbusServer() { stop(); }

bool ModbusServer::listen(std::string &error) {
    State &s = *state_;
    const std::string where = s.options.address + ":" + s.options.port;
    s.ctx = modbus_new_tcp_pi(s.options.address.c_str(), s.options.port.c_str());
    if (!s.ctx) {
        error = "cannot set up the Modbus server on " + where + ": " + modbus_strerror(errno);
        return false;
    }
    // Frames are whole in the buffer before libmodbus reads them (3); these
    // only bound a frame whose length fields disagree.
    modbus_set_indication_timeout(s.ctx, 0, 20'000);
    modbus_set_byte_timeout(s.ctx, 0, 20'000);
    s.listen_fd = modbus_tcp_pi_listen(s.ctx, 16);
    if (s.listen_fd < 0) {
        error = "cannot listen for Modbus on " + where + ": " + modbus_strerror(errno) +
                (errno == EACCES ? " (ports below 1024 need root)" : "");
        s.close_all();
        return false;
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    getsockname(s.listen_fd, reinterpret_cast<sockaddr *>(&addr), &len);
    endpoint_ = socket_text(addr);
    s.mapping = modbus_mapping_new_start_address(
        0, s.map.extent(Area::coil), 0, s.map.extent(Area::discrete_input), 0, s.map.extent(Area::holding_register),
        0, s.map.extent(Area::input_register));
    s.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!s.mapping || s.wake_fd < 0) {
        error = "cannot set up the Modbus server: " + std::string(std::strerror(errno));
        s.close_all();
        return false;
    }
    return true;
}

void ModbusServer::start() { thread_ = std::thread([this] { serve(); }); }

void ModbusServer::stop() {
    if (thread_.joinable()) {
        state_->stopping.store(true);
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(state_->wake_fd, &one, sizeof one);
        thread_.join();
    }
    state_->close_all();  // after the join (1)
}

ServerCounters ModbusServer::counters() const {
    const State &s = *state_;
    return {s.requests.load(), s.exceptions.load(), s.accepted.load(), s.refused.load(), s.dropped.load()};
}

namespace {

Exception exception_of(Status status) {
    switch (status) {
    case Status::ok: return no_exception;
    case Status::bad_request: return illegal_data_value;
    case Status::not_found: return illegal_data_address;
    case Status::forbidden: return illegal_function;  // the role given Modbus clients may not
    case Status::refused:
    case Status::failed: return server_device_failure;
    }
    return server_device_failure;
}

uint64_t special_value(Special special, const RuntimeStatus &st) {
    switch (special) {
    case Special::plc_state: return st.state == PlcState::running ? 1 : 0;
    case Special::plc_tick: return st.tick;
    case Special::cycle_count: return st.cycles.cycles & 0xFFFF'FFFFu;
    case Special::exec_time_last_us: return static_cast<uint64_t>(std::max<int64_t>(st.cycles.execution_last_ns, 0)) / 1000;
    case Special::exec_time_max_us: return static_cast<uint64_t>(std::max<int64_t>(st.cycles.execution_max_ns, 0)) / 1000;
    case Special::overruns: return st.cycles.overruns;
    case Special::none:
    case Special::release_all_forces: return 0;
    }
    return 0;
}

// Fills the mapping's cells of a read range from the process image and the
// runtime's status; an exception when a variable was never sampled yet.
// The variables of one answer all come from one sample (the image reads the
// range again when the debug thread published a sample in between).
Exception fill_read(HostRuntime &runtime, const ModbusMap &map, const DecodedRequest &r, modbus_mapping_t &m) {
    std::optional<RuntimeStatus> status;
    Exception result = no_exception;
    runtime.image().read_one_sample([&] {
        result = no_exception;
        for (uint32_t a = r.address; a < uint32_t{r.address} + r.count;) {
            const MapEntry &e = map.entries()[static_cast<std::size_t>(map.find(r.area, a))];
            uint16_t regs[2] = {0, 0};
            if (e.row) {
                const RowValue v = runtime.image().read(*e.row);
                if (!v.valid) {
                    result = server_device_failure;
                    return;
                }
                encode_value(e.encoding, v.bytes.data(), std::span(regs, e.count));
            } else {
                if (!status) status = runtime.status();
                const uint64_t value = special_value(e.special, *status);
                if (e.count == 2) encode_uint32(value, regs);
                else regs[0] = static_cast<uint16_t>(std::min<uint64_t>(value, 0xFFFF));
            }
            for (uint32_t k = 0; k < e.count; ++k) switch (r.area) {
                case Area::coil: m.tab_bits[a + k] = static_cast<uint8_t>(regs[k]); break;
                case Area::discrete_input: m.tab_input_bits[a + k] = static_cast<uint8_t>(regs[k]); break;
                case Area::holding_register: m.tab_registers[a + k] = regs[k]; break;
                case Area::input_register: m.tab_input_registers[a + k] = regs[k]; break;
                }
            a += e.count;
        }
    });
    return result;
}

// Turns a decoded write into commands. A written row that is forced is
// refused before any command, so a request across several entries is not
// applied in part for that reason.
Exception apply_writes(HostRuntime &runtime, const ModbusMap &map, const DecodedRequest &r, const Origin &who,
                       std::string &why) {
    for (const WriteAction &w : r.writes) {
        const MapEntry &e = map.entries()[w.entry];
        if (e.row && e.access == Access::write && runtime.is_forced(*e.row)) {
            why = e.name + " is forced: written with access write it would not change";
            return server_device_failure;
        }
    }
    for (const WriteAction &w : r.writes) {
        const MapEntry &e = map.entries()[w.entry];
        CommandResult result;
        if (e.special == Special::release_all_forces) {
            result = runtime.release_all(who);
        } else {
            const std::span<const uint8_t> bytes(w.value.data(), value_size(variables[*e.row].type_code));
            result = e.access == Access::force ? runtime.force_row(who, *e.row, bytes)
                                               : runtime.write_row(who, *e.row, bytes, false);
        }
        if (!result.ok()) {
            why = result.text;
            return exception_of(result.status);
        }
    }
    return no_exception;
}

}  // namespace

void ModbusServer::serve() {
    State &s = *state_;
    const int header = modbus_get_header_length(s.ctx);
    // Closes client i: by the server for `why`, or (why empty) because the
    // client went, for `gone` when the system says why.
    auto drop = [&](std::size_t i, const std::string &why, const std::string &gone = "") {
        if (!why.empty()) {
            notice_(s.clients[i].origin.who + " closed: " + why);
            s.dropped.fetch_add(1, std::memory_order_relaxed);
        } else if (s.clients[i].said) {
            // A client whose connection was only counted goes as quietly.
            notice_(s.clients[i].origin.who + " disconnected" + (gone.empty() ? "" : " (" + gone + ")"));
        }
        ::close(s.clients[i].fd);
        s.clients.erase(s.clients.begin() + static_cast<std::ptrdiff_t>(i));
    };
    auto set_lowat = [](Client &c, int n) {
        if (c.lowat == n) return;
        setsockopt(c.fd, SOL_SOCKET, SO_RCVLOWAT, &n, sizeof n);
        c.lowat = n;
    };
    // Serves one frame of client i if it is complete; false when the client
    // was closed. `hung_up`: the client sends no more, so a frame it left
    // unfinished never will be.
    auto serve_client = [&](std::size_t i, bool hung_up) -> bool {
        Client &c = s.clients[i];
        uint8_t query[max_adu];
        const ssize_t n = recv(c.fd, query, sizeof query, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) return drop(i, ""), false;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
            return drop(i, "", std::strerror(errno)), false;
        }
        std::size_t need = mbap_size;
        if (static_cast<std::size_t>(n) >= mbap_size) {
            const unsigned protocol = query[2] << 8 | query[3], length = query[4] << 8 | query[5];
            if (protocol != 0 || length < 2 || length + 6 > max_adu) return drop(i, "not a Modbus TCP frame"), false;
            need = length + 6;
        }
        if (static_cast<std::size_t>(n) < need || need <= mbap_size) {
            if (need <= mbap_size && static_cast<std::size_t>(n) >= need) {
                // A length of 2 or less: no function code at all.
                return drop(i, "not a Modbus TCP frame"), false;
            }
            if (hung_up) return drop(i, "hung up in the middle of a frame"), false;
            if (!c.partial_since) c.partial_since = Clock::now();
            set_lowat(c, static_cast<int>(need));
            return true;
        }
        c.partial_since.reset();
        set_lowat(c, 1);
        c.requested = true;
        if (s.options.unit_id >= 0 && query[6] != s.options.unit_id) {
            // A gateway's way: a request for another unit is not ours to answer.
            recv(c.fd, query, need, MSG_DONTWAIT);
            c.last = Clock::now();
            return true;
        }
        {
            // A function this server does not serve, or no function at all:
            // exception 01 with the connection kept, whatever libmodbus makes
            // of the code (it closes on some, and wraps the answer of others).
            if (!served_function(query[7])) {
                recv(c.fd, query, need, MSG_DONTWAIT);
                c.last = Clock::now();
                s.requests.fetch_add(1, std::memory_order_relaxed);
                s.exceptions.fetch_add(1, std::memory_order_relaxed);
                if (!send_exception(c.fd, query, illegal_function)) return drop(i, "not reading its answers"), false;
                return true;
            }
        }
        modbus_set_socket(s.ctx, c.fd);
        const int rc = modbus_receive(s.ctx, query);
        if (rc < 0 || static_cast<std::size_t>(rc) > need) return drop(i, "malformed request"), false;
        if (static_cast<std::size_t>(rc) < need) {
            // libmodbus reads the functions it knows to their end; for one it
            // does not know it stops after the function code. The rest is in
            // the buffer (3): take it, the answer is exception 01.
            uint8_t rest[max_adu];
            const ssize_t more = recv(c.fd, rest, need - static_cast<std::size_t>(rc), MSG_DONTWAIT);
            const std::span<const uint8_t> pdu(query + header, static_cast<std::size_t>(rc - header));
            if (more != static_cast<ssize_t>(need) - rc ||
                decode_request(s.map, pdu, false).exception != illegal_function)
                return drop(i, "malformed request"), false;
        }
        c.last = Clock::now();
        const std::span<const uint8_t> pdu(query + header, static_cast<std::size_t>(rc - header));
        DecodedRequest r = decode_request(s.map, pdu, s.options.read_only);
        Exception e = r.exception;
        std::string why;
        if (!e) e = r.write ? apply_writes(runtime_, s.map, r, c.origin, why) : fill_read(runtime_, s.map, r, *s.mapping);
        if (!why.empty()) notice_(c.origin.who + ": " + why);
        s.requests.fetch_add(1, std::memory_order_relaxed);
        if (e) s.exceptions.fetch_add(1, std::memory_order_relaxed);
        const int sent = e ? modbus_reply_exception(s.ctx, query, e) : modbus_reply(s.ctx, query, rc, s.mapping);
        if (sent < 0) return drop(i, "not reading its answers"), false;
        return true;
    };

    // Lines that a busy client or a polling HMI would repeat many times a
    // second, said once a minute by one rule (modbus_notice_tally.h):
    // connections per client address, refusals and evictions together.
    NoticeTally connections;
    NoticeTally refusals;
    const std::string refusal_key = "refused";
    // Makes room for a new client when the server is full: a client that
    // has sent no request yet, else the one idle longest if it has been
    // silent for the first-request timeout at least (a client that polls
    // more often than that is never pushed out by newcomers). False when
    // every client is busy.
    auto make_room = [&]() -> bool {
        std::optional<std::size_t> victim;
        for (std::size_t i = 0; i < s.clients.size(); ++i) {
            const Client &c = s.clients[i];
            if (!victim) {
                victim = i;
                continue;
            }
            const Client &v = s.clients[*victim];
            if ((!c.requested && v.requested) || (c.requested == v.requested && c.last < v.last)) victim = i;
        }
        if (!victim) return false;
        const Client &v = s.clients[*victim];
        if (v.requested && Clock::now() - v.last < s.options.first_request_timeout) return false;
        const std::string why = v.requested ? "idle longest, its slot given to a new client"
                                            : "no request yet, its slot given to a new client";
        s.dropped.fetch_add(1, std::memory_order_relaxed);
        if (refusals.note(refusal_key, Clock::now())) notice_(v.origin.who + " closed: " + why);
        ::close(v.fd);
        s.clients.erase(s.clients.begin() + static_cast<std::ptrdiff_t>(*victim));
        return true;
    };
    auto say = [](const std::chrono::milliseconds d) {
        const auto ms = d.count();
        return ms % 1000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " s";
    };

    std::vector<pollfd> fds;
    // Out of descriptors, a pending connection stays readable: the listening
    // socket rests a moment instead of waking the loop at once again.
    Clock::time_point accept_again{};
    while (!s.stopping.load()) {
        const auto now = Clock::now();
        // Deadlines first: idle clients and frames left unfinished.
        for (std::size_t i = s.clients.size(); i-- > 0;) {
            const Client &c = s.clients[i];
            if (c.partial_since && now - *c.partial_since >= s.options.frame_timeout)
                drop(i, "stopped in the middle of a frame");
            else if (!c.requested && now - c.last >= s.options.first_request_timeout)
                drop(i, "no request within " + say(s.options.first_request_timeout));
            else if (now - c.last >= s.options.idle_timeout)
                drop(i, "idle for " + say(s.options.idle_timeout));
        }
        for (const auto &d : refusals.due(now))
            notice_("modbus: " + std::to_string(d.unsaid) + " more connections refused or closed to make room in the last minute");
        auto wake = now + std::chrono::seconds(1);
        for (const Client &c : s.clients) {
            wake = std::min(wake, c.last + (c.requested ? s.options.idle_timeout : s.options.first_request_timeout));
            if (c.partial_since) wake = std::min(wake, *c.partial_since + s.options.frame_timeout);
        }
        if (auto next = refusals.next()) wake = std::min(wake, *next);
        if (now < accept_again) wake = std::min(wake, accept_again);
        for (const auto &d : connections.due(now))
            notice_("modbus: " + std::to_string(d.count) + " connections from " + d.key + " in the last minute");
        if (auto next = connections.next()) wake = std::min(wake, *next);
        const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();

        fds.assign({{s.wake_fd, POLLIN, 0}, {s.listen_fd, static_cast<short>(now >= accept_again ? POLLIN : 0), 0}});
        for (const Client &c : s.clients) fds.push_back({c.fd, POLLIN | POLLRDHUP, 0});
        if (poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(timeout, 0))) < 0) {
            if (errno == EINTR) continue;
            notice_("modbus: poll failed: " + std::string(std::strerror(errno)) + "; the server stops");
            break;
        }
        if (fds[0].revents) break;
        // Clients in reverse, so that closing one keeps the others' indices.
        for (std::size_t k = fds.size(); k-- > 2;) {
            const std::size_t i = k - 2;
            if (fds[k].revents & (POLLERR | POLLNVAL)) drop(i, "connection error");
            else if (fds[k].revents & (POLLIN | POLLHUP | POLLRDHUP))
                serve_client(i, fds[k].revents & (POLLHUP | POLLRDHUP));
        }
        if (fds[1].revents & POLLIN) {
            int listen_fd = s.listen_fd;
            const int fd = modbus_tcp_pi_accept(s.ctx, &listen_fd);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    accept_again = Clock::now() + std::chrono::milliseconds(100);
                continue;
            }
            const std::string peer = peer_name(fd);
            if (!allowed(s.options.allow, peer_address(peer))) {
                ::close(fd);
                s.refused.fetch_add(1, std::memory_order_relaxed);
                // One line and one record per address and minute: a client
                // that retries in a loop does not fill the log or the trail.
                const std::string address = peer_address(peer);  // without brackets
                const auto now = Clock::now();
                auto last = s.refused_at.find(address);
                if (last == s.refused_at.end() || now - last->second >= std::chrono::minutes(1)) {
                    if (s.refused_at.size() > 1024) s.refused_at.clear();
                    s.refused_at[address] = now;
                    notice_("modbus " + peer + " refused: not on the allow-list");
                    AuditEvent e;
                    e.front_end = "modbus";
                    e.who = "modbus " + address;
                    e.action = "connect";
                    e.result = "refused: not on the allow-list";
                    std::string ignored;
                    runtime_.record(std::move(e), ignored);
                }
                continue;
            }
            const std::string address = address_of(peer);
            std::string refusal;
            if (s.options.max_per_address) {
                const auto same = std::count_if(s.clients.begin(), s.clients.end(),
                                                [&](const Client &c) { return c.address == address; });
                if (static_cast<std::size_t>(same) >= s.options.max_per_address)
                    refusal = std::to_string(s.options.max_per_address) + " clients of " + address + " connected, the limit per address";
            }
            if (refusal.empty() && s.clients.size() >= s.options.max_clients && !make_room())
                refusal = std::to_string(s.options.max_clients) + " clients connected, the limit";
            if (!refusal.empty()) {
                ::close(fd);
                s.refused.fetch_add(1, std::memory_order_relaxed);
                if (refusals.note(refusal_key, Clock::now())) notice_("modbus " + peer + " refused: " + refusal);
                continue;
            }
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            const bool said = connections.note(address, Clock::now());
            s.clients.push_back({fd, Origin{"modbus " + peer, s.options.role}, address, Clock::now(), false, std::nullopt, 1, said});
            s.accepted.fetch_add(1, std::memory_order_relaxed);
            if (said) notice_("modbus " + peer + " connected");
        }
    }
}

}  // namespace host::modbus
