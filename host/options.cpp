// options.cpp - parsing and checking plc-host's arguments.
#include "options.h"

#include <cctype>
#include <cstdlib>
#include <set>

#include "host_platform.h"
#include "iec_values.h"
#include "python_eval.h"
#include "variable_names.h"
#include "commands.h"

namespace host {

namespace {

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = s.find(sep, start);
        parts.push_back(s.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

bool set_trace(const std::string &list, Options &o, std::string &error) {
    o.trace.clear();
    std::set<uint32_t> seen;
    for (const std::string &name : split(list, ',')) {
        if (name.empty()) continue;
        auto row = find_variable(name);
        if (!row) {
            error = "unknown variable '" + name + "' in --trace (plc-host vars lists them)";
            return false;
        }
        if (seen.insert(*row).second) o.trace.push_back(*row);
    }
    return true;
}

bool add_force(const std::string &assignment, Options &o, std::string &error) {
    auto eq = assignment.find('=');
    if (eq == std::string::npos) {
        error = "bad --force '" + assignment + "': expected NAME=VALUE";
        return false;
    }
    std::string name = assignment.substr(0, eq);
    auto row = find_variable(name);
    if (!row) {
        error = "unknown variable '" + name + "' in --force (plc-host vars lists them)";
        return false;
    }
    std::vector<uint8_t> value;
    std::string why;
    if (!parse_value(variables[*row].type_code, assignment.substr(eq + 1), value, why)) {
        error = "--force " + std::string(variables[*row].name) + ": " + why;
        return false;
    }
    for (auto &f : o.force)
        if (f.first == *row) {
            f.second = value;
            return true;
        }
    o.force.emplace_back(*row, std::move(value));
    return true;
}

bool valid_hex_id(const std::string &id) {
    if (id.size() % 2) return false;
    for (char c : id)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

std::string usage() {
    std::string u =
        "usage: plc-host [run] [OPTION...]   run the PLC until Ctrl-C, SIGTERM, --for or 'quit'\n"
        "       plc-host vars                 list the 84 variables (index, name, type, retained)\n"
        "       plc-host retain [FILE]        decode a retain file (default: retain_buffer_file in --workdir)\n"
        "       plc-host fleet --mqtt URL [--mqtt-ca FILE] [--plain|--json]\n"
        "                                     every PLC on an MQTT broker: a live table, lines, or one JSON\n"
        "\n"
        "options of run:\n"
        "  --lib PATH          the library (default: PLC_Veldra.so of plc-host's build)\n"
        "  --plc-id HEX        PLC identifier, an even number of hex digits (default 56454C445241)\n"
        "  --workdir DIR       where the retain files live (default: the current directory)\n"
        "  --for DURATION      stop after DURATION: 9s, 500ms, 1m30s, T#2s (default: run until stopped)\n"
        "  --trace NAME,...    variables to show (default OUT_A,PAUSE,OUT_B,FLIP; '' for none)\n"
        "  --force NAME=VALUE  force a variable (repeatable), e.g. --force FLIP=TRUE --force TOF1.PT=T#5s\n"
        "  --vcd FILE          write a Value Change Dump of the traced variables\n"
        "  --csv FILE          write a CSV of the traced variables (tick, time_ms, one column each)\n"
        "  --rt-priority N     real-time (SCHED_FIFO) priority N for the PLC thread\n"
        "  --plain             plain lines even on a terminal\n"
        "  --mqtt URL          publish to an MQTT broker: mqtt://[USER[:PASSWORD]@]HOST[:PORT] or mqtts://...\n"
        "                      (password also from PLC_HOST_MQTT_PASSWORD; see docs/mqtt.md)\n"
        "  --mqtt-ca FILE      CA certificate for mqtts:// (default: the system's)\n"
        "  --mqtt-prefix P     topic prefix (default plc-veldra/ID)\n"
        "  --mqtt-rate HZ      most messages per variable and second (default 10)\n"
        "  --mqtt-commands     take force/write/release commands from PREFIX/cmd/...\n"
        "\n"
        "On a terminal, run shows a live view and reads commands (type 'help'); otherwise it\n"
        "prints one line per value change and per log message, and still reads commands from\n"
        "standard input.\n";
    u += platform::has_live_view() ? "" : "(built without the live view: run prints plain lines, on a terminal too)\n";
    u += have_line_editor() ? "" : "(built without a line editor: commands are read as plain lines)\n";
    u += have_python() ? "" : "(built without Python: requests of Python blocks are answered with an error)\n";
    return u;
}

bool parse_options(int argc, char **argv, Options &o, std::string &error) {
    o.trace.clear();
    set_trace("OUT_A,PAUSE,OUT_B,FLIP", o, error);
    int i = 1;
    if (i < argc) {
        std::string first = argv[i];
        if (first == "run") ++i;
        else if (first == "vars") o.command = Command::vars, ++i;
        else if (first == "retain") o.command = Command::retain, ++i;
        else if (first == "fleet") o.command = Command::fleet, ++i;
        else if (first == "help" || first == "--help" || first == "-h") {
            o.command = Command::help;
            return true;
        }
    }
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool has_inline = false;
        if (arg.rfind("--", 0) == 0) {
            if (auto eq = arg.find('='); eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                has_inline = true;
            }
        }
        auto take = [&](std::string &out) {
            if (has_inline) {
                out = value;
                return true;
            }
            if (i + 1 >= argc) {
                error = "option " + arg + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--help" || arg == "-h") {
            o.command = Command::help;
            return true;
        } else if (o.command == Command::retain && arg.rfind("--", 0) != 0 && o.retain_file.empty()) {
            o.retain_file = arg;
        } else if (arg == "--workdir") {
            if (!take(o.workdir)) return false;
        } else if (arg == "--mqtt" && (o.command == Command::run || o.command == Command::fleet)) {
            if (!take(o.mqtt_url)) return false;
        } else if (arg == "--mqtt-ca" && (o.command == Command::run || o.command == Command::fleet)) {
            if (!take(o.mqtt_ca)) return false;
        } else if (o.command == Command::fleet && (arg == "--plain" || arg == "--json")) {
            (arg == "--plain" ? o.plain : o.json) = true;
        } else if (o.command != Command::run) {
            error = "unknown argument '" + arg + "' (plc-host --help)";
            return false;
        } else if (arg == "--lib") {
            if (!take(o.lib)) return false;
        } else if (arg == "--plc-id") {
            if (!take(v)) return false;
            if (!valid_hex_id(v)) {
                error = "bad --plc-id '" + v + "': expected an even number of hex digits, e.g. 0A1B2C3D";
                return false;
            }
            o.plc_id = v;
        } else if (arg == "--for") {
            if (!take(v)) return false;
            auto ns = parse_duration_ns(v);
            if (!ns || *ns <= 0) {
                error = "bad --for '" + v + "': expected a duration such as 9s, 500ms, 1m30s or T#2s";
                return false;
            }
            o.for_ns = ns;
        } else if (arg == "--trace") {
            if (!take(v) || !set_trace(v, o, error)) return false;
        } else if (arg == "--force") {
            if (!take(v) || !add_force(v, o, error)) return false;
        } else if (arg == "--vcd") {
            if (!take(o.vcd)) return false;
        } else if (arg == "--csv") {
            if (!take(o.csv)) return false;
        } else if (arg == "--rt-priority") {
            if (!take(v)) return false;
            char *end = nullptr;
            long n = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || n < 1 || n > 99) {
                error = "bad --rt-priority '" + v + "': expected a priority from 1 to 99";
                return false;
            }
            o.rt_priority = static_cast<int>(n);
        } else if (arg == "--plain") {
            o.plain = true;
        } else if (arg == "--mqtt-prefix") {
            if (!take(o.mqtt_prefix)) return false;
        } else if (arg == "--mqtt-rate") {
            if (!take(v)) return false;
            char *end = nullptr;
            o.mqtt_rate = std::strtod(v.c_str(), &end);
            if (v.empty() || *end || !(o.mqtt_rate >= 0.1 && o.mqtt_rate <= 1000)) {
                error = "bad --mqtt-rate '" + v + "': expected messages per second from 0.1 to 1000";
                return false;
            }
        } else if (arg == "--mqtt-commands") {
            o.mqtt_commands = true;
        } else {
            error = "unknown argument '" + arg + "' (plc-host --help)";
            return false;
        }
    }
    if (o.command == Command::fleet && o.mqtt_url.empty()) {
        error = "plc-host fleet needs --mqtt URL";
        return false;
    }
    if (o.command == Command::fleet && o.plain && o.json) {
        error = "plc-host fleet takes --plain or --json, not both";
        return false;
    }
    if (o.command == Command::run && o.mqtt_url.empty() &&
        (!o.mqtt_ca.empty() || !o.mqtt_prefix.empty() || o.mqtt_commands)) {
        error = "--mqtt-ca, --mqtt-prefix and --mqtt-commands need --mqtt URL";
        return false;
    }
    return true;
}

}  // namespace host
