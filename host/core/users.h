// users.h - the users file (users.toml): names, roles, Argon2id password
// hashes and hashed API keys; and the two ways in that front ends use.
//
//   [[user]]
//   name = "alice"
//   role = "operator"
//   password = "$argon2id$v=19$m=65536,t=2,p=1$..."   # crypto_pwhash_str
//   keys = ["3f9a01c2:<sha-256 of the key's secret, hex>"]
//
// A file with a plain password, a weak hash (not Argon2id, or below
// libsodium's interactive limits), an unknown role or key, or permissions
// that let group or others read or write it is refused, naming its line.
// Front ends authenticate with `authenticate` / `authenticate_key`; the core
// then authorises each command by the role.
//
// Threads: a UserStore is read-only once loaded and may be used from any
// thread; the edits (add, remove, ...) are for `plc-host user` alone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "roles.h"

namespace host {

struct UserEntry {
    std::string name;
    Role role = Role::viewer;
    std::string password_hash;
    std::vector<std::string> keys;  // "ID:SHA256HEX"
};

struct Authenticated {
    std::string user;
    Role role;
};

class UserStore {
public:
    // False with `error` set ("users.toml:3:1: ..."). A missing file is an
    // empty store when `missing_ok`.
    bool load(const std::string &path, std::string &error, bool missing_ok = false);
    // Writes the file anew (a temporary file renamed over it, mode 0600).
    bool save(const std::string &path, std::string &error) const;

    const std::vector<UserEntry> &users() const { return users_; }
    bool empty() const { return users_.empty(); }

    // Slow on purpose (Argon2id). Nothing when the name or password is wrong.
    std::optional<Authenticated> authenticate(const std::string &user, const std::string &password) const;
    // An API key as `add_key` gave it ("ID.SECRET").
    std::optional<Authenticated> authenticate_key(const std::string &key) const;

    // Edits; false with `error` set.
    bool add(const std::string &name, Role role, const std::string &password, std::string &error);
    bool remove(const std::string &name, std::string &error);
    bool set_password(const std::string &name, const std::string &password, std::string &error);
    // A new API key for `name`: returned once, only its hash is kept.
    std::optional<std::string> add_key(const std::string &name, std::string &error);

private:
    UserEntry *find(const std::string &name);
    std::vector<UserEntry> users_;
};

// The users file when `[users] file` names none: the systemd credential
// users.toml when there is one, else users.toml beside the configuration
// file, else in the work directory.
std::string default_users_file(const std::string &config_file, const std::string &workdir);

}  // namespace host
