// login.h - a front end's way in with a user's credentials: the users file
// answers who it is (users.h), and the attempt is recorded, ok or failed,
// before the answer is given.
//
// Any thread; blocks for the Argon2id check and the record. An attempt whose
// record cannot be made is refused (as every action that needs a record).
#pragma once

#include <optional>
#include <string>

#include "host_runtime.h"
#include "users.h"

namespace host {

// `who` is the front end and address ("web 192.0.2.7:51000").
std::optional<Authenticated> login(HostRuntime &runtime, const UserStore &users, const std::string &who,
                                   const std::string &user, const std::string &password);
// An API key as `plc-host user key` printed it.
std::optional<Authenticated> login_with_key(HostRuntime &runtime, const UserStore &users, const std::string &who,
                                            const std::string &key);

}  // namespace host
