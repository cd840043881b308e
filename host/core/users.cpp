// users.cpp - the users file and authentication of users.h (libsodium).
#include "users.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <toml++/toml.h>

namespace host {

namespace {

namespace fs = std::filesystem;

// Gives the FILE:LINE:COLUMN prefix of the load errors, such as "users.toml:4:8", from where the
// toml++ node begins.
std::string place(const std::string &file, const toml::source_region &at) {
    return file + ":" + std::to_string(at.begin.line) + ":" + std::to_string(at.begin.column);
}

// Used by both load() and add(), so a name that add() takes can be read back after save(). The
// length is counted in bytes.
bool valid_name(const std::string &name) {
    if (name.empty() || name.size() > 64) return false;
    // The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be.
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
    return true;
}

// An Argon2id hash at least as costly as libsodium's interactive limits.
std::string hash_problem(const std::string &hash) {
    // Returns the reason for refusal, worded to follow "password is " in load(), or an empty
    // string when the hash is accepted.
    if (hash.empty() || hash[0] != '$') return "a plain password: store a hash (plc-host user passwd)";
    if (hash.rfind("$argon2id$", 0) != 0) return "a weak hash: only Argon2id hashes are taken (plc-host user passwd)";
    unsigned long m = 0, t = 0, p = 0;
    // The cost parameters are read from the hash text itself. In
    // "$argon2id$v=19$m=65536,t=2,p=1$..." the search finds "$m=" after the version, and sscanf
    // must fill all three numbers.
    const auto params = hash.find("$m=");
    if (params == std::string::npos || std::sscanf(hash.c_str() + params, "$m=%lu,t=%lu,p=%lu", &m, &t, &p) != 3)
        return "not an Argon2id hash of crypto_pwhash_str";
    // m is in KiB while libsodium's limit is in bytes, hence the factor: 65536 * 1024 = 67108864
    // bytes, exactly the interactive limit, which passes.
    if (m * 1024 < crypto_pwhash_MEMLIMIT_INTERACTIVE || t < crypto_pwhash_OPSLIMIT_INTERACTIVE)
        return "a weak hash: below the interactive limits (plc-host user passwd makes a new one)";
    return {};
}

// Lowercase hex, always 64 characters. Stored key digests are compared with it as text, so both
// sides must keep this form.
std::string sha256_hex(const std::string &text) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(text.data()), text.size());
    char hex[2 * sizeof digest + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    randombytes_buf(raw.data(), raw.size());
    // sodium_bin2hex also writes a terminating zero, so 4 bytes need a buffer of 9. The zero is
    // then popped, leaving 8 characters.
    std::string hex(2 * bytes + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
    hex.pop_back();
    return hex;
}

// Makes the hash at the same interactive limits that hash_problem demands, so load() accepts what
// this produces. On failure `hash` is left as it was, which lets set_password write straight into
// the entry.
bool hash_password(const std::string &password, std::string &hash, std::string &error) {
    if (password.size() < 8) {
        error = "a password needs at least 8 characters";
        return false;
    }
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
        error = "out of memory while hashing the password";
        return false;
    }
    hash = out;
    return true;
}

// Writes a TOML basic string: a quote or backslash inside gets a backslash before it, so a"b
// becomes "a\"b".
std::string quoted(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string default_users_file(const std::string &config_file, const std::string &workdir) {
    // As a systemd service (DynamicUser) the file comes as a credential the
    // service's user can read: LoadCredential=users.toml:/etc/plc-host/users.toml.
    if (const char *credentials = std::getenv("CREDENTIALS_DIRECTORY")) {
        const fs::path credential = fs::path(credentials) / "users.toml";
        std::error_code ec;
        // The error_code overload does not throw. A credentials directory without this file, or
        // one that cannot be examined, falls through to the places below.
        if (fs::exists(credential, ec)) return credential.string();
    }
    // The users file sits beside the configuration: /etc/plc-host/main.toml gives
    // /etc/plc-host/users.toml. A bare file name has an empty parent path, which gives plain
    // users.toml in the current directory.
    if (!config_file.empty()) return (fs::path(config_file).parent_path() / "users.toml").string();
    return (fs::path(workdir.empty() ? "." : workdir) / "users.toml").string();
}

// Replaces the list in memory with the file's users and stops at the first error. A false return
// can leave the users before the bad entry in the list, so only true means a complete load.
bool UserStore::load(const std::string &path, std::string &error, bool missing_ok) {
    users_.clear();
    // The other methods hash and verify without initialising libsodium, so this call comes before
    // them. A repeated call returns 1, not an error, so loading again works.
    if (sodium_init() < 0) {
        error = "libsodium cannot start";
        return false;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Only a file that does not exist counts as missing; a directory without access, for
        // example, is still an error. The store is then empty and usable, ready for a first add().
        if (errno == ENOENT && missing_ok) return true;
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // 066 covers the read and write bits of group and others: mode 0640 leaves 040 and is refused,
    // 0600 leaves 0 and passes.
    if (st.st_mode & 066) {
        error = path + ":1:1: readable or writable by group or others: chmod 600 " + path;
        return false;
    }
    toml::table root;
    try {
        root = toml::parse_file(path);
    } catch (const toml::parse_error &e) {
        error = place(path, e.source()) + ": " + std::string(e.description());
        return false;
    }
    // Any other top-level key is refused, so a misspelt table name is reported instead of its
    // users being dropped.
    for (auto &&[key, node] : root) {
        if (key.str() != "user") {
            error = place(path, node.source()) + ": unknown key '" + std::string(key.str()) + "' (only [[user]] tables)";
            return false;
        }
    }
    const toml::array *list = root["user"].as_array();
    if (!list) return true;
    for (const toml::node &n : *list) {
        const toml::table *t = n.as_table();
        if (!t) {
            error = place(path, n.source()) + ": [[user]] must be a table";
            return false;
        }
        UserEntry u;
        for (auto &&[key, value] : *t) {
            const std::string k(key.str());
            const std::string at = place(path, value.source());
            if (k == "name" || k == "role" || k == "password") {
                const auto *text = value.as_string();
                if (!text) {
                    error = at + ": " + k + " must be a string";
                    return false;
                }
                const std::string v = text->get();
                if (k == "name") {
                    if (!valid_name(v)) {
                        error = at + ": a name is 1 to 64 letters, digits, '_', '-' or '.'";
                        return false;
                    }
                    u.name = v;
                } else if (k == "role") {
                    auto role = parse_role(v);
                    if (!role) {
                        error = at + ": unknown role '" + v + "' (viewer, operator or engineer)";
                        return false;
                    }
                    u.role = *role;
                } else {
                    // The hash is checked while reading, so a plain or too cheap password entry
                    // fails the load rather than a later login.
                    if (std::string why = hash_problem(v); !why.empty()) {
                        error = at + ": password is " + why;
                        return false;
                    }
                    u.password_hash = v;
                }
            } else if (k == "keys") {
                const auto *keys = value.as_array();
                if (!keys) {
                    error = at + ": keys must be an array of strings";
                    return false;
                }
                for (const toml::node &kn : *keys) {
                    const auto *text = kn.as_string();
                    // A node that is not a string becomes an empty text, which fails the length
                    // test below, so both mistakes share one message.
                    const std::string v = text ? text->get() : std::string();
                    // Eight characters of ID, a colon and 64 of digest make 73. authenticate_key
                    // reads at these fixed offsets and relies on this length.
                    if (v.size() != 8 + 1 + 64 || v[8] != ':') {
                        error = place(path, kn.source()) + ": a key is \"ID:SHA-256\" as plc-host user key writes it";
                        return false;
                    }
                    u.keys.push_back(v);
                }
            } else {
                error = at + ": unknown key '" + k + "' of a user (name, role, password, keys)";
                return false;
            }
        }
        if (u.name.empty() || u.password_hash.empty()) {
            error = place(path, t->source()) + ": a user needs a name and a password hash";
            return false;
        }
        // The new entry is not in users_ yet, so find() can only meet an earlier user of the same
        // name.
        if (find(u.name)) {
            error = place(path, t->source()) + ": user '" + u.name + "' is there twice";
            return false;
        }
        // The table is asked, because u.role holds some value whether or not the file gave one.
        if (!t->contains("role")) {
            error = place(path, t->source()) + ": user '" + u.name + "' has no role";
            return false;
        }
        users_.push_back(std::move(u));
    }
    return true;
}

// The text is built from users_ alone, so comments written into the file by hand do not survive a
// save.
bool UserStore::save(const std::string &path, std::string &error) const {
    std::string text = "# plc-host users: edit with `plc-host user ...`\n";
    for (const UserEntry &u : users_) {
        text += "\n[[user]]\nname = " + quoted(u.name) + "\nrole = " + quoted(std::string(role_name(u.role))) +
                "\npassword = " + quoted(u.password_hash) + "\n";
        if (!u.keys.empty()) {
            text += "keys = [";
            for (std::size_t i = 0; i < u.keys.size(); ++i) text += (i ? ", " : "") + quoted(u.keys[i]);
            text += "]\n";
        }
    }
    // The new text goes to a file in the same directory and is renamed over the old one, so a
    // reader sees either the old or the new file, never half of one.
    const std::string temporary = path + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = temporary + ": " + std::strerror(errno);
        return false;
    }
    // The mode given to open counts only when the file is created; a leftover .new file would keep
    // its own mode, and load() might then refuse the result.
    fchmod(fd, 0600);
    // fsync comes before the rename, so the name does not point to data that has not been flushed.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    // Kept because close may change errno. The message below uses it for a failed write or fsync,
    // and the current errno for a failed rename.
    const int saved = errno;
    ::close(fd);
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(ok ? errno : saved);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// The pointer leads into the vector: it is valid only until users are added, removed or loaded
// again.
UserEntry *UserStore::find(const std::string &name) {
    for (UserEntry &u : users_)
        if (u.name == name) return &u;
    return nullptr;
}

std::optional<Authenticated> UserStore::authenticate(const std::string &user, const std::string &password) const {
    for (const UserEntry &u : users_)
        if (u.name == user) {
            if (crypto_pwhash_str_verify(u.password_hash.c_str(), password.data(), password.size()) == 0)
                return Authenticated{u.name, u.role};
            return std::nullopt;
        }
    // An unknown name costs as long as a wrong password.
    static const std::string dummy = [] {
        std::string h, e;
        hash_password("not a password of anyone", h, e);
        return h;
    }();
    // The result is ignored on purpose: only the time spent matters, so the answer does not come
    // back sooner for a name that does not exist.
    [[maybe_unused]] const int wrong = crypto_pwhash_str_verify(dummy.c_str(), password.data(), password.size());
    return std::nullopt;
}

// Takes the "ID.SECRET" text that add_key returned, hashes the part after the dot and looks for a
// stored "ID:DIGEST" that matches in both parts.
std::optional<Authenticated> UserStore::authenticate_key(const std::string &key) const {
    const auto dot = key.find('.');
    // Also refuses a key without a dot, as npos is not 8 either.
    if (dot != 8) return std::nullopt;
    const std::string id = key.substr(0, 8), digest = sha256_hex(key.substr(dot + 1));
    for (const UserEntry &u : users_)
        for (const std::string &k : u.keys)
            if (k.compare(0, 8, id) == 0 && sodium_memcmp(k.data() + 9, digest.data(), 64) == 0)
                return Authenticated{u.name, u.role};
    return std::nullopt;
}

// Changes only the list in memory; save() makes it lasting. The entry is appended after hashing
// succeeded, so a refused password leaves the list unchanged.
bool UserStore::add(const std::string &name, Role role, const std::string &password, std::string &error) {
    if (!valid_name(name)) {
        error = "a name is 1 to 64 letters, digits, '_', '-' or '.'";
        return false;
    }
    if (find(name)) {
        error = "user '" + name + "' exists already (user passwd changes the password)";
        return false;
    }
    UserEntry u{name, role, {}, {}};
    if (!hash_password(password, u.password_hash, error)) return false;
    users_.push_back(std::move(u));
    return true;
}

bool UserStore::remove(const std::string &name, std::string &error) {
    for (auto it = users_.begin(); it != users_.end(); ++it)
        if (it->name == name) {
            // Erasing makes the iterator invalid, so the method returns at once. The user's keys
            // go with the entry.
            users_.erase(it);
            return true;
        }
    error = "no user '" + name + "'";
    return false;
}

bool UserStore::set_password(const std::string &name, const std::string &password, std::string &error) {
    UserEntry *u = find(name);
    if (!u) {
        error = "no user '" + name + "'";
        return false;
    }
    return hash_password(password, u->password_hash, error);
}

// Adds a key beside those the user already has. The returned text is the only copy of the secret,
// since the entry keeps just its digest.
std::optional<std::string> UserStore::add_key(const std::string &name, std::string &error) {
    UserEntry *u = find(name);
    if (!u) {
        error = "no user '" + name + "'";
        return std::nullopt;
    }
    // 4 and 32 random bytes give 8 and 64 hex characters, the lengths load() and authenticate_key
    // expect. The digest is taken over the hex text, not the raw bytes, just as authenticate_key
    // does.
    const std::string id = random_hex(4), secret = random_hex(32);
    u->keys.push_back(id + ":" + sha256_hex(secret));
    return id + "." + secret;
}

}  // namespace host
