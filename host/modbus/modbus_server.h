// modbus_server.h - the Modbus TCP front end of plc-host.
//
// One thread of its own serves every client: poll over the listening
// socket, the clients and a wake-up descriptor. libmodbus receives each
// request and builds each answer; the map decides what a request means
// (modbus_request.h). Reads come from the process image, writes become the
// runtime's commands (write_row, force_row, release_all) made in the client's
// name ("modbus 127.0.0.1:40312"), never waiting for the PLC's confirmation.
//
// Contract (three words each):
//   listen  main thread, before the runtime starts; binds; false with the error
//   start   main thread, after the runtime started; starts the thread
//   stop    main thread, before the runtime stops; closes every client, joins; idempotent
//   others  any thread; never block; read atomics
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_runtime.h"
#include "modbus_allow_list.h"
#include "modbus_map.h"

namespace host::modbus {

struct ServerOptions {
    std::string address = "127.0.0.1";
    std::string port = "502";                           // "0": a free port the system picks
    bool read_only = false;                             // every write answered with exception 01
    std::size_t max_clients = 8;                        // when full, see ModbusServer::serve
    std::chrono::milliseconds idle_timeout{60'000};     // a client silent this long is closed
    std::chrono::milliseconds frame_timeout{1'000};     // a frame begun and not finished this long: closed
    std::chrono::milliseconds first_request_timeout{5'000};  // connected this long without a request: closed
    std::size_t max_per_address = 0;                    // clients of one peer address; 0: no limit
    int unit_id = -1;                                   // answer this unit id only (a gateway); -1: every one
    Role role = Role::operator_role;                    // what every client may do (the core checks it)
    std::vector<Network> allow{};                       // client addresses accepted; empty: every one
};

struct ServerCounters {
    uint64_t requests = 0;    // answered, exceptions included
    uint64_t exceptions = 0;  // answered with an exception
    uint64_t clients = 0;     // accepted and served
    uint64_t refused = 0;     // closed at once: the limit was reached
    uint64_t dropped = 0;     // closed by the server: malformed, stopped mid-frame, idle, not reading
};

class ModbusServer {
public:
    using Notice = std::function<void(const std::string &line)>;  // called on the server thread

    ModbusServer(HostRuntime &runtime, ModbusMap map, ServerOptions options, Notice notice);
    ~ModbusServer();
    ModbusServer(const ModbusServer &) = delete;
    ModbusServer &operator=(const ModbusServer &) = delete;

    bool listen(std::string &error);
    void start();
    void stop();

    // "127.0.0.1:5020": where it listens, the port the system chose included.
    const std::string &endpoint() const { return endpoint_; }
    ServerCounters counters() const;

private:
    struct State;
    void serve();

    HostRuntime &runtime_;
    Notice notice_;
    std::unique_ptr<State> state_;  // sockets, libmodbus context and clients: the server thread's alone once started
    std::string endpoint_;
    std::thread thread_;
};

}  // namespace host::modbus
