// usage.cpp - `plc-host --help`, from one table of commands and options.
//
// Each row names the optional part it needs, if any: help lists only what
// this build can do, and one line names what it lacks and why. The manual
// page (docs/man/plc-host.1.md) is checked against this output by a test.
#include <optional>
#include <vector>

#include "built_in.h"
#include "host_platform.h"
#include "options.h"
#include "python_eval.h"
#include "terminal_entry.h"

namespace host {

namespace {

// Builds the help text as one string and leaves the printing to the caller. usage() walks two
// tables, the commands first and the options of run second, lets shown() filter each row, and has
// put_row() append the rest to the string in two columns. After the tables come fixed prose and
// the lines that depend on the build. No state is kept between calls, since both tables are made
// afresh each time. The rows are text only: adding one here changes the help, not what the command
// line accepts.
struct HelpRow {
    std::string synopsis;           // "--modbus [ADDR:]PORT", or a command line
    // Must not end with '\n', because put_row() adds the final one itself; a trailing '\n' here
    // would print an extra line holding nothing but padding.
    std::string text;               // lines after the first start with '\n'
    std::optional<Feature> needs;   // none: always built in
};

// Rows print in the order they stand here. The trailing {} of a row is an empty `needs`, so that
// row appears in every build. A row tagged with a Feature disappears where that part is absent, so
// its feature also needs an entry in `optional_parts` in usage(), or the help would drop the
// command without a word.
std::vector<HelpRow> commands() {
    return {
        {"plc-host [run] [OPTION...]", "run the PLC until Ctrl-C, SIGTERM, --for or 'quit'", {}},
        {"plc-host vars", "list the 84 variables (index, name, type, retained)", {}},
        {"plc-host retain [FILE]", "decode a retain file (default: retain_buffer_file in --workdir)", {}},
        {"plc-host --version [--lib PATH]", "plc-host's version; loads the library and names it", {}},
        {"plc-host config [OPTION...]", "print the effective configuration (file and flags; secrets masked)", {}},
        {"plc-host modbus-map [--modbus-map FILE]", "print the Modbus map (the default, or FILE checked) as CSV", {}},
        {"plc-host history NAME [--since DURATION] [--csv|--json] [--plc-id HEX] [--workdir DIR] [--config FILE]",
         "the recorded values of NAME (default: the last hour; a shared server: of --plc-id)", Feature::records},
        {"plc-host fleet --mqtt URL [--mqtt-ca FILE] [--mqtt-group G] [--plain|--json]",
         "every PLC on an MQTT broker: a live table, lines, or one JSON", Feature::mqtt},
        {"plc-host user add NAME --role ROLE | del NAME | list | passwd NAME | key NAME [--users FILE]",
         "the users and their roles (docs/security.md)", Feature::audit},
        {"plc-host audit [verify] [--since T] [--user U] [--name VAR] [--json] [--workdir DIR]",
         "the audit trail, or its check", Feature::audit},
        {"plc-host tls selfsigned DIR [--name HOST]",
         "make a self-signed certificate and key (mode 0600) for --web-tls-cert/--web-tls-key", Feature::web},
        {"plc-host --help", "this text", {}},
    };
}

// The defaults quoted in these texts are typed by hand and repeat the initializers in options.h:
// "default 8" for --modbus-max-clients stands for max_clients = 8, and "default 10s" for
// --web-request-timeout stands for request_timeout_ms = 10'000. Changing one means changing the
// other, as nothing ties them together at compile time.
std::vector<HelpRow> run_options() {
    // The file name comes from the platform layer at run time, which is why the --lib text is
    // joined with + around it. PLC_HOST_INSTALL_LIBDIR has to be a string literal, since it is
    // pasted directly to the "/" after it.
    const std::string lib = platform::library_file_name();
    return {
        {"--config FILE", "read settings from a TOML file (plc-host.toml(5)); flags override it", {}},
        {"--lib PATH",
         "the library (default, from the directory plc-host itself is in:\n../" + lib +
             ", the library of plc-host's build tree; where that\nis missing, as for an installed plc-host, ../" +
             PLC_HOST_INSTALL_LIBDIR "/" + lib + ",\nthe installed library)",
         {}},
        {"--plc-id HEX", "PLC identifier, an even number of hex digits (default 56454C445241)", {}},
        {"--workdir DIR", "where the retain files live (default: the current directory)", {}},
        {"--for DURATION", "stop after DURATION: 9s, 500ms, 1m30s, T#2s (default: run until stopped)", {}},
        {"--trace NAME,...", "variables to show (default OUT_A,PAUSE,OUT_B,FLIP; '' for none)", {}},
        {"--force NAME=VALUE", "force a variable (repeatable), e.g. --force FLIP=TRUE --force TOF1.PT=T#5s", {}},
        {"--clock-time NAME,...",
         "TIME variables that hold an absolute time (the web page shows them as\na date and time), besides every "
         "NOW, FALL_TIME and RISE_TIME",
         {}},
        {"--vcd FILE", "write a Value Change Dump of the traced variables", {}},
        {"--csv FILE", "write a CSV of the traced variables (tick, time_ms, one column each)", {}},
        {"--rt-priority N", "real-time (SCHED_FIFO) priority N for the PLC thread", {}},
        {"--plc-cpu N", "the PLC thread alone on CPU N, plc-host's other threads on the other CPUs", {}},
        {"--plain", "plain lines even on a terminal", {}},
        {"--log-format F",
         "plain, syslog (\"<3>\" priority prefixes, for journald), json (a line each),\nor auto (default: syslog "
         "when the output goes to the journal, else plain)",
         {}},
        {"--python-time-limit DURATION",
         "the time one Python evaluation may take (default 5s); then it is\ninterrupted and answered as failed", {}},
        {"--operable NAME,...", "the variables an operator may force, write and release (default: all)", {}},
        {"--modbus [ADDR:]PORT", "serve Modbus TCP (address default 127.0.0.1; port 0: any free one)", Feature::modbus},
        {"--modbus-map FILE", "the Modbus map (CSV as plc-host modbus-map prints it)", Feature::modbus},
        {"--modbus-read-only", "answer every Modbus write with exception 01", Feature::modbus},
        {"--modbus-max-clients N", "Modbus clients served at once (default 8); one more is refused", Feature::modbus},
        {"--modbus-idle-timeout DURATION", "close a silent Modbus client after DURATION (default 60s)", Feature::modbus},
        {"--modbus-first-request-timeout DURATION",
         "close a client that sends no request within DURATION (default 5s)", Feature::modbus},
        {"--modbus-max-per-address N", "Modbus clients of one address at once (default: no limit)", Feature::modbus},
        {"--modbus-unit-id N", "answer unit id N only (1-247), ignore the others (default: answer all)",
         Feature::modbus},
        {"--modbus-allow A,...",
         "client addresses or networks accepted (192.0.2.0/24,::1; default: all\non loopback, else loopback only "
         "unless --modbus-read-only)",
         Feature::modbus},
        {"--modbus-role ROLE", "the role of Modbus clients: viewer, operator (default) or engineer", Feature::modbus},
        {"--web [ADDR:]PORT", "serve the web page and JSON API (address default 127.0.0.1)", Feature::web},
        {"--web-token TOKEN", "the API's token (default: PLC_HOST_WEB_TOKEN, else a random one)", Feature::web},
        {"--web-host NAME", "one more name the Host header may carry (repeatable)", Feature::web},
        {"--web-request-timeout DURATION", "time for a request's headers and body (default 10s)", Feature::web},
        {"--web-max-per-address N", "connections of one peer address at once (default 64)", Feature::web},
        {"--web-max-connections N", "connections in all (default 512)", Feature::web},
        {"--web-tls-cert FILE", "serve HTTPS (TLS 1.2 and 1.3) with this certificate (PEM, chain included)",
         Feature::web},
        {"--web-tls-key FILE", "the certificate's key (plc-host tls selfsigned DIR makes a pair)", Feature::web},
        {"--opcua [ADDR:]PORT", "run the OPC UA gateway plc-opcua (address default 127.0.0.1; 4840)", Feature::opcua},
        {"--opcua-user NAME", "the user OPC UA clients log in as", Feature::opcua},
        {"--opcua-password-hash HASH", "its password's hash (plc-opcua hash-password makes one)", Feature::opcua},
        {"--opcua-password-file FILE", "or a file holding its password", Feature::opcua},
        {"--opcua-hostname NAME", "the host name clients reach the gateway by (endpoints, certificate)",
         Feature::opcua},
        {"--opcua-allow-anonymous", "anonymous clients may read (never write)", Feature::opcua},
        {"--opcua-security-none", "a None endpoint as well (diagnostics only: no encryption)", Feature::opcua},
        {"--opcua-feed [ADDR:]PORT", "only the gateway's feed, for plc-opcua run on its own (loopback)",
         Feature::opcua},
        {"--opcua-feed-token-file FILE", "the feed's token (made, mode 0600, when the file is missing)",
         Feature::opcua},
        {"--mqtt URL",
         "publish to an MQTT broker: mqtt://[USER[:PASSWORD]@]HOST[:PORT] or mqtts://...\n(password also from "
         "PLC_HOST_MQTT_PASSWORD)",
         Feature::mqtt},
        {"--mqtt-ca FILE", "CA certificate for mqtts:// (default: the system's)", Feature::mqtt},
        {"--mqtt-prefix P", "topic prefix (default plc-veldra/ID)", Feature::mqtt},
        {"--mqtt-rate HZ", "most messages per variable and second (default 10)", Feature::mqtt},
        {"--mqtt-commands", "take force/write/release commands from PREFIX/cmd/...", Feature::mqtt},
        {"--mqtt-format F",
         "json (typed values, the default), iec (the value as IEC text only) or\nsparkplug (a Sparkplug B edge node)",
         Feature::mqtt},
        {"--mqtt-group G", "Sparkplug group id (default plc-veldra)", Feature::mqtt},
        {"--mqtt-edge-node N", "Sparkplug edge node id (default ID)", Feature::mqtt},
        {"--mqtt-qos N", "QoS of the values: 0 (default), 1 or 2", Feature::mqtt},
        {"--mqtt-batch", "one PREFIX/batch message per 1/rate with every change, in place of PREFIX/vars/NAME",
         Feature::mqtt},
        {"--mqtt-exclude PAT", "publish no variable matching the glob PAT (TOF*.NOW); repeatable", Feature::mqtt},
        {"--mqtt-var-rate PAT=HZ", "a rate of their own for the variables matching PAT; repeatable", Feature::mqtt},
        {"--mqtt-deadband PAT=N", "publish a change only past N (TIME in ms, SINT in counts); repeatable",
         Feature::mqtt},
        {"--mqtt-role ROLE", "the role of MQTT commands (default operator)", Feature::mqtt},
        {"--mqtt-require-credentials", "refuse MQTT commands that carry no user's API key or password", Feature::mqtt},
        {"--users FILE", "the users file (default users.toml beside --config, else in --workdir)", Feature::audit},
        {"--audit-keep-days N", "prune audit records older than N days (at start, then daily; 0: keep all)",
         Feature::audit},
        {"--audit-max-mb N", "prune the oldest audit records while the trail holds more than N MB (0: no limit)",
         Feature::audit},
    };
}

// The test for an empty `needs` must come first: it short-circuits, so the optional is
// dereferenced only when it holds a Feature.
bool shown(const HelpRow &row) { return !row.needs || built_in(*row.needs); }

// The synopsis in a column of `width`, the text beside it (or below it, when
// the synopsis is wider), continuation lines indented to the text.
void put_row(std::string &out, const HelpRow &row, std::size_t indent, std::size_t width) {
    // `line` holds whatever goes to the left of the next piece of text: at first the indent and
    // the synopsis, later only padding. Widths are counted in bytes, so a synopsis with non-ASCII
    // characters would throw the columns out.
    std::string line(indent, ' ');
    line += row.synopsis;
    // The + 1 reserves at least one space between synopsis and text. With width 38, a synopsis of
    // 37 characters still fits and gets one space, while one of 38 goes on a line of its own.
    if (row.synopsis.size() + 1 > width) {
        out += line + "\n";
        // The synopsis is already written, so the text starts on the next line at the usual
        // column. "plc-host modbus-map [--modbus-map FILE]" has 39 characters, too many for 38, so
        // its text begins below it after 2 + 38 = 40 spaces.
        line.assign(indent + width, ' ');
    } else {
        // Pads to the text column: "plc-host vars" makes a line of 2 + 13 = 15 characters and gets
        // 40 - 15 = 25 spaces. The subtraction is unsigned and cannot wrap, because the test above
        // has sent every synopsis that would reach the column to the other branch.
        line.append(indent + width - line.size(), ' ');
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = row.text.find('\n', start);
        // On the last piece `end` is npos, so the count end - start is huge; substr cuts it at the
        // end of the text, and no separate case is needed.
        out += line + row.text.substr(start, end - start) + "\n";
        // Leaving only after the output means a row with an empty text still gets its synopsis
        // printed.
        if (end == std::string::npos) return;
        start = end + 1;
        // Replaces the synopsis by blanks, so that it shows once and the continuation lines align
        // with the first line of text.
        line.assign(indent + width, ' ');
    }
}

}  // namespace

std::string usage() {
    std::string u = "usage:\n";
    // The vector returned by commands() lives until the loop ends, so `row` may refer into it.
    // Indent 2 and width 38 put the text after 40 characters; the options below use 32, so theirs
    // starts after 34.
    for (const HelpRow &row : commands())
        if (shown(row)) put_row(u, row, 2, 38);
    // This heading needs no check for an empty table: rows such as --config and --workdir have no
    // `needs` and are listed in every build.
    u += "\noptions of run:\n";
    for (const HelpRow &row : run_options())
        if (shown(row)) put_row(u, row, 2, 32);
    // The live view is described here whatever the build; the line added further down for a build
    // without it qualifies this text. The exit codes are prose too and have to be kept in step
    // with what the program returns.
    u += "\n"
         "On a terminal, run shows a live view and reads commands (type 'help'); otherwise it\n"
         "prints one line per value change and per log message, and still reads commands from\n"
         "standard input. Exit status: 0 done, 1 failed, 2 bad arguments, 3 not built in.\n";
    // What this build lacks: one line, the options it would take named by their prefix.
    std::string lacks;
    // Kept by hand beside the tables, with one entry for each Feature their rows use. `asked_by`
    // also names things that have no row, such as the configuration sections [[alarm]] and
    // [history]. The order here is the order in the printed line.
    constexpr struct {
        Feature feature;
        const char *asked_by;
    } optional_parts[] = {{Feature::modbus, "--modbus..."},
                          {Feature::web, "--web..."},
                          {Feature::mqtt, "--mqtt..., fleet"},
                          {Feature::records, "history, [[alarm]], [history]"},
                          {Feature::opcua, "--opcua..."},
                          {Feature::audit, "user, audit, --users, --audit-keep-days, --audit-max-mb"}};
    // Entries are joined by "; " with none before the first: with Modbus and web both absent, the
    // result has the form "NAME (--modbus...: REASON); NAME (--web...: REASON)". The separator is
    // wrapped in std::string so that the + signs after it join strings instead of working on a
    // plain char pointer.
    for (const auto &part : optional_parts)
        if (!built_in(part.feature))
            lacks += std::string(lacks.empty() ? "" : "; ") + feature_name(part.feature) + " (" + part.asked_by +
                     ": " + missing_because(part.feature) + ")";
    // A build with every part leaves `lacks` empty and prints no such line at all.
    if (!lacks.empty()) u += "Not built in: " + lacks + ".\n";
    // This and the next two lines each add either nothing or a whole line with its own '\n', so
    // they are independent of each other and the help ends in a newline in every case.
    u += platform::has_live_view() ? "" : "(built without the live view: run prints plain lines, on a terminal too)\n";
    u += have_line_editor() ? "" : "(built without a line editor: commands are read as plain lines)\n";
    u += have_python() ? "" : "(built without Python: requests of Python blocks are answered with an error)\n";
    return u;
}

}  // namespace host
