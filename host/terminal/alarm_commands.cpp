// alarm_commands.cpp - the prompt's alarm commands (alarm_commands.h).
#include "alarm_commands.h"

#include <cstdio>

#include "host_platform.h"
#include "iec_values.h"
#include "records_access.h"

namespace host {

namespace {

// Runs the prompt's alarm commands by passing them to the records and printing the outcome on the
// console. The first word is matched without regard to case; false means that the command is not
// one of these, while true means it was handled, even if it ended in an error message.
std::string rest(const std::vector<std::string> &w, std::size_t from, std::size_t end) {
    std::string s;
    for (std::size_t k = from; k < end; ++k) s += (s.empty() ? "" : " ") + w[k];
    return s;
}

void say(CommandContext &ctx, const CommandResult &r) { r.ok() ? ctx.console.line(r.text) : ctx.console.error(r.text); }

}  // namespace

std::string alarm_command_help() {
    return "  alarms              list the alarms: state, severity, since, message\n"
           "  ack NAME|all        acknowledge an alarm, or every one waiting\n"
           "  shelve NAME TIME    shelve an alarm for TIME (1h, 30m; 0 unshelves)\n";
}

bool execute_alarm_command(CommandContext &ctx, const std::vector<std::string> &w) {
    const std::string cmd = w.empty() ? "" : upper(w[0]);
    if (cmd != "ALARMS" && cmd != "ACK" && cmd != "SHELVE") return false;
    RecordsAccess *records = records_access();
    if (!records) {
        ctx.console.error("no alarms are configured ([[alarm]] in the configuration file)");
        return true;
    }
    // As every terminal command: the operating-system user, as engineer.
    const Origin who{"terminal " + platform::user_name(), Role::engineer};
    if (cmd == "ACK") {
        // The remaining words are joined with single spaces, so a name of several words needs no
        // quotes: `ack Pump 1` acknowledges "Pump 1".
        if (w.size() < 2) ctx.console.error("usage: ack NAME|all");
        else say(ctx, records->ack(who, rest(w, 1, w.size())));
    } else if (cmd == "SHELVE") {
        // The last word is the time and all between it and the command is the name: `shelve Pump 1
        // 30m` gives "Pump 1" and 1800000 ms. Zero passes the check, since it unshelves.
        auto ns = w.size() >= 3 ? parse_duration_ns(w.back()) : std::nullopt;
        if (!ns || *ns < 0) ctx.console.error("usage: shelve NAME TIME (1h, 30m; 0 unshelves)");
        else say(ctx, records->shelve(who, rest(w, 1, w.size() - 1), *ns / 1'000'000));
    } else {
        const auto alarms = records->alarms();
        if (alarms.empty()) ctx.console.line("no alarms are configured");
        for (const AlarmView &a : alarms) {
            // snprintf cuts a longer line at 511 characters, so a long message can lose its end
            // and the notes after it.
            char line[512];
            std::snprintf(line, sizeof line, "%-20s %-22s severity %-4d tick %-10u %s%s%s", a.name.c_str(),
                          std::string(alarm_state_name(a.state)).c_str(), a.severity, a.tick, a.message.c_str(),
                          a.ack_user.empty() ? "" : ("  acknowledged by " + a.ack_user).c_str(),
                          a.shelved_until_ms ? "  shelved" : "");
            ctx.console.line(line);
        }
    }
    return true;
}

}  // namespace host
