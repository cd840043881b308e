// config_file.cpp - reading the TOML configuration with toml++.
#include "config_file.h"

#include <filesystem>
#include <toml++/toml.h>

namespace host {

namespace {

namespace fs = std::filesystem;

// What a key's value must be, and how it becomes a flag.
enum class kind {
    text,        // a string: --flag VALUE
    path,        // a string, relative to the file's directory: --flag PATH
    integer,     // an integer: --flag N
    number,      // an integer or a float: --flag N
    duration,    // a string ("9s", "T#2s"): --flag VALUE
    flag,        // true or false: --flag when true
    names,       // an array of strings: --flag A,B,C
    repeated,    // an array of strings: --flag A --flag B
    assignments  // a table NAME = value: --flag NAME=VALUE for each
};

struct key_rule {
    const char *table;  // "" for the top level
    const char *key;
    const char *flag;
    kind type;
};

// Every key of the file. Kept in the order of docs/configuration.md.
constexpr key_rule rules[] = {
    {"", "lib", "--lib", kind::path},
    {"", "plc_id", "--plc-id", kind::text},
    {"", "workdir", "--workdir", kind::path},
    {"", "for", "--for", kind::duration},
    {"", "trace", "--trace", kind::names},
    {"", "force", "--force", kind::assignments},
    {"", "vcd", "--vcd", kind::path},
    {"", "csv", "--csv", kind::path},
    {"", "rt_priority", "--rt-priority", kind::integer},
    {"", "plain", "--plain", kind::flag},
    {"log", "format", "--log-format", kind::text},
    {"modbus", "listen", "--modbus", kind::text},
    {"modbus", "map", "--modbus-map", kind::path},
    {"modbus", "read_only", "--modbus-read-only", kind::flag},
    {"modbus", "max_clients", "--modbus-max-clients", kind::integer},
    {"modbus", "idle_timeout", "--modbus-idle-timeout", kind::duration},
    {"web", "listen", "--web", kind::text},
    {"web", "token", "--web-token", kind::text},
    {"web", "hosts", "--web-host", kind::repeated},
    {"opcua", "listen", "--opcua", kind::text},
    {"opcua", "user", "--opcua-user", kind::text},
    {"opcua", "password_hash", "--opcua-password-hash", kind::text},
    {"opcua", "password_file", "--opcua-password-file", kind::path},
    {"opcua", "hostname", "--opcua-hostname", kind::text},
    {"opcua", "allow_anonymous", "--opcua-allow-anonymous", kind::flag},
    {"opcua", "security_none", "--opcua-security-none", kind::flag},
    {"opcua", "feed", "--opcua-feed", kind::text},
    {"opcua", "feed_token_file", "--opcua-feed-token-file", kind::path},
    {"mqtt", "url", "--mqtt", kind::text},
    {"mqtt", "ca", "--mqtt-ca", kind::path},
    {"mqtt", "prefix", "--mqtt-prefix", kind::text},
    {"mqtt", "rate", "--mqtt-rate", kind::number},
    {"mqtt", "commands", "--mqtt-commands", kind::flag},
};

const char *expected(kind k) {
    switch (k) {
        case kind::text: return "a string";
        case kind::path: return "a string (a path)";
        case kind::integer: return "an integer";
        case kind::number: return "a number";
        case kind::duration: return "a string holding a duration, such as \"9s\" or \"T#2s\"";
        case kind::flag: return "true or false";
        case kind::names: return "an array of variable names, such as [\"OUT_A\", \"FLIP\"]";
        case kind::repeated: return "an array of strings";
        case kind::assignments: return "a table of NAME = value, such as { FLIP = \"TRUE\" }";
    }
    return "?";
}

std::string place(const std::string &file, const toml::source_region &at) {
    return file + ":" + std::to_string(at.begin.line) + ":" + std::to_string(at.begin.column);
}

// The keys a table may hold, for the message about an unknown one.
std::string keys_of(const std::string &table) {
    std::string list;
    for (const key_rule &r : rules)
        if (table == r.table) list += (list.empty() ? "" : ", ") + std::string(r.key);
    if (table.empty())
        for (const key_rule &r : rules)
            if (*r.table && list.find(std::string("[") + r.table + "]") == std::string::npos)
                list += ", [" + std::string(r.table) + "]";
    return list;
}

// An IEC literal written in TOML: a string as it stands, a boolean or a number
// in IEC notation (FLIP = true, "TOF1.PT" = "T#5s", SINT = -5).
std::optional<std::string> literal(const toml::node &value) {
    if (auto s = value.value<std::string>(); s && value.is_string()) return *s;
    if (value.is_boolean()) return *value.value<bool>() ? "TRUE" : "FALSE";
    if (value.is_integer()) return std::to_string(*value.value<int64_t>());
    return std::nullopt;
}

class Reader {
public:
    Reader(const std::string &path, std::vector<ConfigArgument> &out) : path_(path), out_(out) {
        base_ = fs::absolute(path).parent_path();
    }

    bool table(const toml::table &t, const std::string &name, std::string &error) {
        for (auto &&[key, node] : t) {
            const std::string k(key.str());
            const key_rule *rule = nullptr;
            for (const key_rule &r : rules)
                if (name == r.table && k == r.key) rule = &r;
            bool section = name.empty() && node.is_table() && !rule;
            if (section) {
                bool known = false;
                for (const key_rule &r : rules) known |= k == r.table;
                if (known) {
                    if (!table(*node.as_table(), k, error)) return false;
                    continue;
                }
            }
            if (!rule) {
                error = place(path_, key.source()) + ": unknown key '" + k + "'" +
                        (name.empty() ? "" : " in [" + name + "]") + " (expected " + keys_of(name) + ")";
                return false;
            }
            if (!value(*rule, node, error)) return false;
        }
        return true;
    }

private:
    bool value(const key_rule &r, const toml::node &node, std::string &error) {
        const std::string where = place(path_, node.source());
        const std::string key = *r.table ? std::string(r.table) + "." + r.key : r.key;
        auto wrong = [&] {
            error = where + ": " + key + ": expected " + expected(r.type);
            return false;
        };
        auto add = [&](std::optional<std::string> v) { out_.push_back({r.flag, std::move(v), where, key}); };
        switch (r.type) {
            case kind::text:
            case kind::duration:
                if (!node.is_string()) return wrong();
                add(*node.value<std::string>());
                return true;
            case kind::path: {
                if (!node.is_string()) return wrong();
                fs::path p = *node.value<std::string>();
                add(p.empty() || p.is_absolute() ? p.string() : (base_ / p).lexically_normal().string());
                return true;
            }
            case kind::integer:
                if (!node.is_integer()) return wrong();
                add(std::to_string(*node.value<int64_t>()));
                return true;
            case kind::number:
                if (node.is_integer()) add(std::to_string(*node.value<int64_t>()));
                else if (node.is_floating_point()) add(std::to_string(*node.value<double>()));
                else return wrong();
                return true;
            case kind::flag:
                if (!node.is_boolean()) return wrong();
                if (*node.value<bool>()) add(std::nullopt);
                return true;
            case kind::names:
            case kind::repeated: {
                if (!node.is_array()) return wrong();
                std::string joined;
                for (const toml::node &item : *node.as_array()) {
                    if (!item.is_string()) {
                        error = place(path_, item.source()) + ": " + key + ": expected " + expected(r.type);
                        return false;
                    }
                    if (r.type == kind::repeated) add(*item.value<std::string>());
                    else joined.append(joined.empty() ? "" : ",").append(*item.value<std::string>());
                }
                if (r.type == kind::names) add(joined);
                return true;
            }
            case kind::assignments: {
                if (!node.is_table()) return wrong();
                for (auto &&[name, v] : *node.as_table()) {
                    auto text = literal(v);
                    if (!text) {
                        error = place(path_, v.source()) + ": " + key + "." + std::string(name.str()) +
                                ": expected a value as a string, true/false or an integer";
                        return false;
                    }
                    out_.push_back({r.flag, std::string(name.str()) + "=" + *text, place(path_, v.source()),
                                    key + "." + std::string(name.str())});
                }
                return true;
            }
        }
        return wrong();
    }

    std::string path_;
    fs::path base_;
    std::vector<ConfigArgument> &out_;
};

}  // namespace

bool read_config_file(const std::string &path, std::vector<ConfigArgument> &out, std::string &error) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        error = "cannot read the configuration file " + path + ": " +
                (fs::exists(path, ec) ? "not a regular file" : "no such file");
        return false;
    }
    toml::table root;
    try {
        root = toml::parse_file(path);
    } catch (const toml::parse_error &e) {
        error = place(path, e.source()) + ": " + std::string(e.description());
        return false;
    }
    out.clear();
    return Reader(path, out).table(root, "", error);
}

}  // namespace host
