// user_command.cpp - `plc-host user ...` (users.h). Every change is also
// recorded in the audit trail of the work directory.
#include "user_command.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "audit_database.h"
#include "host_platform.h"
#include "users.h"

namespace host {

namespace {

// Carries out one `user` subcommand: the arguments are parsed, the users file is loaded into a
// UserStore, the change is made there in memory, and the file is saved. Only then does the change
// go to the audit trail, so a failed save leaves no record of a change that did not happen. A
// failure to audit prints a warning but does not alter the exit status, because the users file has
// already changed. The status is 0 on success, 1 when an operation fails and 2 for wrong usage.
int fail(const std::string &line, int code = 1) {
    std::fprintf(stderr, "plc-host: %s\n", line.c_str());
    return code;
}

// A line from standard input, without echo on a terminal.
bool read_secret(const char *prompt, std::string &out) {
    const bool tty = isatty(0);
    termios saved{};
    if (tty) {
        // The prompt goes to standard error, which keeps standard output for results such as a new
        // API key.
        std::fprintf(stderr, "%s", prompt);
        tcgetattr(0, &saved);
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        // Only the echo is switched off, so line editing still works. TCSAFLUSH also discards
        // anything typed before the prompt.
        tcsetattr(0, TCSAFLUSH, &quiet);
    }
    const bool ok = static_cast<bool>(std::getline(std::cin, out));
    if (tty) {
        // The saved settings return whether or not a line was read; otherwise the shell would be
        // left without echo. The newline replaces the one the user typed unseen.
        tcsetattr(0, TCSAFLUSH, &saved);
        std::fprintf(stderr, "\n");
    }
    // Piped input may end its lines with CR LF; getline removes only the LF, and the CR would
    // become part of the password.
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return ok;
}

// Twice on a terminal; once from a pipe.
bool new_password(std::string &password, std::string &error) {
    if (!read_secret("password: ", password)) {
        error = "no password given on standard input";
        return false;
    }
    if (isatty(0)) {
        std::string again;
        if (!read_secret("password again: ", again) || again != password) {
            error = "the two passwords differ";
            return false;
        }
    }
    return true;
}

// The change goes into the audit trail when one is there (or can be made).
void audit_change(const std::string &workdir, const std::string &action, const std::string &user,
                  const std::string &detail) {
    namespace r = records;
    const std::string dir = workdir.empty() ? "." : workdir;
    r::AuditKey key;
    std::string error;
    r::SqliteDatabase db;
    // Each step runs only if the one before succeeded, and error then holds the text of the one
    // that failed.
    if (!r::load_audit_key(dir + "/" + r::audit_key_file, true, key, error) ||
        !(error = db.open(dir + "/" + r::audit_database_file)).empty() ||
        !(error = r::prepare_audit_database(db)).empty()) {
        std::fprintf(stderr, "plc-host: the change is not in the audit trail: %s\n", error.c_str());
        return;
    }
    AuditEvent e;
    // The clock is read in whole seconds, so the milliseconds of these events are always 000.
    e.time_ms = static_cast<int64_t>(std::time(nullptr)) * 1000;
    e.front_end = "cli";
    e.who = "cli " + platform::user_name();
    e.action = action;
    // The event has no field for an account, so the user changed goes into variable and the detail
    // into new_value: the role for `add`, empty for the other verbs.
    e.variable = user;
    e.new_value = detail;
    e.result = "ok";
    int64_t seq;
    std::string mac;
    if (std::string why = r::append_audit_records(db, key, {e}, seq, mac); !why.empty())
        std::fprintf(stderr, "plc-host: the change is not in the audit trail: %s\n", why.c_str());
}

}  // namespace

// Options and plain words may come in any order; what is not an option is collected in words, as
// the verb and then the name. A repeated option keeps its last value.
int run_user_command(int argc, char **argv) {
    std::vector<std::string> words;
    std::string file, workdir, role_text, config;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as the option's value and moves i past it, whatever it looks
        // like: `--role --users` makes "--users" the role text. False when the option is the last
        // argument.
        auto value = [&](std::string &out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        if (a == "--users") {
            if (!value(file)) return fail("--users needs a file", 2);
        } else if (a == "--workdir") {
            if (!value(workdir)) return fail("--workdir needs a directory", 2);
        } else if (a == "--config") {
            if (!value(config)) return fail("--config needs a file", 2);
        } else if (a == "--role") {
            if (!value(role_text)) return fail("--role needs viewer, operator or engineer", 2);
        } else if (a.rfind("--", 0) == 0) {
            return fail("unknown argument '" + a + "' (plc-host --help)", 2);
        } else {
            words.push_back(a);
        }
    }
    if (file.empty()) file = default_users_file(config, workdir);
    const std::string verb = words.empty() ? "" : words[0];
    // These verbs need exactly one name after them and `list` takes none. No verb at all leaves
    // verb empty, which fits neither group and ends in the usage text.
    const bool named = verb == "add" || verb == "del" || verb == "passwd" || verb == "key";
    if ((named && words.size() != 2) || (verb == "list" && words.size() != 1) || (!named && verb != "list"))
        return fail("usage: plc-host user add NAME --role ROLE | del NAME | list | passwd NAME | key NAME", 2);
    UserStore store;
    std::string error;
    if (!store.load(file, error, verb == "add" || verb == "list")) return fail(error);
    if (verb == "list") {
        for (const UserEntry &u : store.users())
            std::printf("%s %s%s\n", u.name.c_str(), std::string(role_name(u.role)).c_str(),
                        u.keys.empty() ? "" : (" (" + std::to_string(u.keys.size()) + " API keys)").c_str());
        return 0;
    }
    const std::string &name = words[1];
    std::string detail;
    if (verb == "add") {
        // Checked before the password is asked for, so a missing or wrong role is reported without
        // any typing. The other verbs accept --role but do not use it.
        auto role = parse_role(role_text);
        if (!role) return fail("user add needs --role viewer, operator or engineer", 2);
        std::string password;
        if (!new_password(password, error) || !store.add(name, *role, password, error)) return fail(error);
        detail = std::string(role_name(*role));
    } else if (verb == "del") {
        if (!store.remove(name, error)) return fail(error);
    } else if (verb == "passwd") {
        std::string password;
        if (!new_password(password, error) || !store.set_password(name, password, error)) return fail(error);
    } else {
        auto key = store.add_key(name, error);
        if (!key) return fail(error);
        // Saved before it is printed, so a key that the user sees is already in the file.
        if (!store.save(file, error)) return fail(error);
        // Shown once: only its hash is kept.
        std::printf("%s\n", key->c_str());
        // The detail stays empty to keep the key out of the trail. Returning here skips the
        // closing message, which leaves the key alone on standard output for a script to read.
        audit_change(workdir, "user key", name, "");
        return 0;
    }
    if (!store.save(file, error)) return fail(error);
    audit_change(workdir, "user " + verb, name, detail);
    std::printf("%s: user %s %s\n", file.c_str(), name.c_str(),
                verb == "add" ? "added" : verb == "del" ? "removed" : "has a new password");
    return 0;
}

}  // namespace host
