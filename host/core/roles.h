// roles.h - who may do what: the three roles and the table of actions.
//
// One table for every front end: the core asks `role_allows` before any
// command acts, so a front end can never grant more than its origin's role.
//
//   action          viewer  operator                  engineer
//   read            yes     yes                       yes
//   write           -       operable rows             yes
//   force, release  -       operable rows             yes
//   release all     -       while no row is marked    yes
//   stop, start     -       -                         yes
//   save, trace     -       -                         yes
//   log             -       -                         yes
//   ack (alarms)    -       yes                       yes
//   shelve (alarms) -       -                         yes
//   audit (read)    -       -                         yes
//   (operable rows: the rows the configuration marks operable, every row
//   when none is marked; release all is then the same as releasing each)
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

namespace host {

enum class Role : uint8_t { viewer, operator_role, engineer };

enum class Action : uint8_t { read, write, force, release, release_all, stop, start, save, trace, log, ack, shelve, audit };

// "viewer", "operator", "engineer"; nothing for any other text.
std::optional<Role> parse_role(std::string_view text);
std::string_view role_name(Role role);
// "force", "release all", ...: as the audit trail and refusals name it.
std::string_view action_name(Action action);

// Which rows an operator may change: empty means every row.
struct AccessPolicy {
    std::set<uint32_t> operable;
};

// Whether `role` may do `action`; `row` is the variable acted on, when the
// action has one.
bool role_allows(Role role, Action action, std::optional<uint32_t> row, const AccessPolicy &policy);

}  // namespace host
