// opcua_supervisor.h - runs the OPC UA gateway (plc-opcua, Node.js) as
// plc-host's child: starts it, relays its lines, starts it again with
// back-off when it dies, stops it before the runtime stops.
//
// The gateway's cost and its faults stay in its own process: a crash there
// costs the OPC UA clients a reconnect, never a PLC cycle. Its feed is a
// private loopback listener of the web front end (web_gateway_feed.h); the
// feed's address and token reach the child through its environment, never
// its command line (which every user of the machine can read).
//
// Threads: start() and stop() on the main thread; one thread of its own
// ("opcua") waits for the child, reads its output and restarts it. The
// child also ends when plc-host does, however it ends: its stdin is a pipe
// from plc-host, and it is killed when its parent dies (PR_SET_PDEATHSIG).
//
// States of the child:
//   starting -> running          spawned
//   running  -> waiting          exited or killed: "said once per restart"
//   waiting  -> starting         after the back-off (1 s, doubling to 30 s;
//                                back to 1 s after 60 s of running)
//   any      -> stopped          stop(): SIGTERM, SIGKILL after 5 s
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace host::opcua {

struct SupervisorSettings {
    std::string node;                                          // the Node.js program; empty: `node` on PATH
    std::string script;                                        // plc-opcua.js; empty: found beside plc-host
    std::vector<std::pair<std::string, std::string>> environment;  // PLC_OPCUA_... for the child
};

class Supervisor {
public:
    // `say` gets every line to show (the child's and the supervisor's own),
    // from the supervisor's thread.
    Supervisor(SupervisorSettings settings, std::function<void(const std::string &)> say);
    ~Supervisor();
    Supervisor(const Supervisor &) = delete;
    Supervisor &operator=(const Supervisor &) = delete;

    // Finds node and the script, starts the child and the thread; false
    // with `error` (one line) when they cannot be found or started.
    bool start(std::string &error);
    // Stops the child and joins the thread; idempotent. Blocks at most ~5 s.
    void stop();

    int restarts() const;  // how often the child was started again (any thread)

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The script beside plc-host: BIN/opcua/plc-opcua.js (build tree) or
// PREFIX/share/plc-host/opcua/plc-opcua.js (installed); empty when neither.
std::string find_gateway_script();
// An executable named `name` on PATH, or empty.
std::string find_on_path(const std::string &name);

}  // namespace host::opcua
