// modbus_front_end.cpp - the Modbus TCP server behind the FrontEnd phases.
#include <chrono>
#include <utility>

#include "modbus_entry.h"
#include "modbus_map_file.h"
#include "modbus_server.h"

namespace host {

namespace {

// Wraps the Modbus server as a front end that runs in phases. The factory resolves the map and the
// client list first, so a bad file or list ends in null before a server object exists. After that
// prepare() listens, serve() starts the server and announces the endpoint, and stop() ends it. The
// options built here leave the client list empty; the factory fills it in afterwards.
modbus::ServerOptions server_options(const ModbusSettings &s) {
    modbus::ServerOptions o;
    o.address = s.address;
    o.port = s.port;
    o.read_only = s.read_only;
    o.max_clients = s.max_clients;
    o.idle_timeout = std::chrono::milliseconds(s.idle_timeout_ms);
    o.first_request_timeout = std::chrono::milliseconds(s.first_request_timeout_ms);
    o.max_per_address = s.max_per_address;
    o.unit_id = s.unit_id;
    o.role = s.role;
    return o;
}

class ModbusFrontEnd final : public FrontEnd {
public:
    // Members are initialised in declaration order, with server_ last. That order matters:
    // read_only_ is read from options, and say_ is copied from say, before both are moved into the
    // server.
    ModbusFrontEnd(HostRuntime &runtime, modbus::ModbusMap map, modbus::ServerOptions options, LineSink say,
                   LineSink warn)
        : runtime_(runtime), read_only_(options.read_only), say_(say), warn_(std::move(warn)),
          server_(runtime, std::move(map), std::move(options), std::move(say)) {}

    std::string name() const override { return "modbus"; }
    std::string endpoint() const override { return server_.endpoint(); }
    std::string status() const override {
        const modbus::ServerCounters c = server_.counters();
        return std::to_string(c.requests) + " requests (" + std::to_string(c.exceptions) + " exceptions), " +
               std::to_string(c.clients) + " clients, " + std::to_string(c.refused) + " refused, " +
               std::to_string(c.dropped) + " closed by the server";
    }

    bool prepare(std::string &error) override {
        if (!server_.listen(error)) return false;
        // Registered only once listen() has succeeded, so a failed prepare() leaves no entry with
        // the runtime.
        runtime_.register_front_end("modbus " + server_.endpoint());
        return true;
    }
    bool serve(std::string &) override {
        server_.start();
        const std::string &at = server_.endpoint();
        say_("modbus: listening on " + at + (read_only_ ? " (read only)" : ""));
        // Modbus has no credentials: off loopback, anyone who reaches the port may write.
        if (!read_only_ && at.rfind("127.", 0) != 0 && at.rfind("[::1]", 0) != 0)
            warn_("plc-host: modbus on " + at +
                  " accepts writes from any host that reaches it (--modbus-read-only refuses them)");
        return true;
    }
    void stop() override { server_.stop(); }

private:
    HostRuntime &runtime_;
    bool read_only_;
    LineSink say_, warn_;
    modbus::ModbusServer server_;
};

}  // namespace

bool have_modbus_server() { return true; }

std::unique_ptr<FrontEnd> make_modbus_front_end(HostRuntime &runtime, const ModbusSettings &settings, LineSink say,
                                                LineSink warn, std::string &error) {
    modbus::ModbusMap map = modbus::default_map();
    if (!settings.map_file.empty() && !modbus::read_map_file(settings.map_file, map, error)) return nullptr;
    modbus::ServerOptions options = server_options(settings);
    const bool loopback = settings.address.rfind("127.", 0) == 0 || settings.address == "::1" ||
                          settings.address == "localhost";
    if (!settings.allow.empty()) {
        if (!modbus::parse_allow_list(settings.allow, options.allow, error)) return nullptr;
    } else if (!loopback && !settings.read_only) {
        options.allow = modbus::loopback_only();  // writes from afar only to the clients the configuration names
    }
    return std::make_unique<ModbusFrontEnd>(runtime, std::move(map), std::move(options), std::move(say),
                                            std::move(warn));
}

}  // namespace host
