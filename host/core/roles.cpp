// roles.cpp - the role table of roles.h.
#include "roles.h"

namespace host {

namespace {

// every_row_operable: allowed only while no row is marked, when it is the
// same as releasing each forced row one by one.
enum class Grant : uint8_t { none, operable_rows, every_row_operable, all };

// One line of the table: each role has its own column, so a new role needs a new column here and a
// branch in role_allows. The name is the text action_name returns.
struct RoleRow {
    Action action;
    std::string_view name;
    Grant viewer, operator_role, engineer;
};

// The position of a row is its key: row_of indexes by the numeric value of Action, so a new action
// needs its row at the same place as in the enum.
constexpr RoleRow table[] = {
    {Action::read, "read", Grant::all, Grant::all, Grant::all},
    {Action::write, "write", Grant::none, Grant::operable_rows, Grant::all},
    {Action::force, "force", Grant::none, Grant::operable_rows, Grant::all},
    {Action::release, "release", Grant::none, Grant::operable_rows, Grant::all},
    {Action::release_all, "release all", Grant::none, Grant::every_row_operable, Grant::all},
    {Action::stop, "stop", Grant::none, Grant::none, Grant::all},
    {Action::start, "start", Grant::none, Grant::none, Grant::all},
    {Action::save, "save", Grant::none, Grant::none, Grant::all},
    {Action::trace, "trace", Grant::none, Grant::none, Grant::all},
    {Action::log, "log", Grant::none, Grant::none, Grant::all},
    {Action::ack, "ack", Grant::none, Grant::all, Grant::all},
    {Action::shelve, "shelve", Grant::none, Grant::none, Grant::all},
    {Action::audit, "read the audit trail", Grant::none, Grant::none, Grant::all},
};

constexpr const RoleRow &row_of(Action action) { return table[static_cast<std::size_t>(action)]; }

// Checked at compile time, because a swapped pair would silently give one action the grants of
// another.
static_assert([] {
    for (std::size_t i = 0; i < std::size(table); ++i)
        if (static_cast<std::size_t>(table[i].action) != i) return false;
    return true;
}(), "the role table is in the order of Action");

}  // namespace

std::optional<Role> parse_role(std::string_view text) {
    if (text == "viewer") return Role::viewer;
    if (text == "operator") return Role::operator_role;
    if (text == "engineer") return Role::engineer;
    return std::nullopt;
}

std::string_view role_name(Role role) {
    switch (role) {
    case Role::viewer: return "viewer";
    case Role::operator_role: return "operator";
    case Role::engineer: return "engineer";
    }
    return "?";
}

std::string_view action_name(Action action) { return row_of(action).name; }

// With rows 3 and 7 marked operable, an operator may write row 3 but not row 5, and release_all is
// refused. With none marked, all three are allowed.
bool role_allows(Role role, Action action, std::optional<uint32_t> row, const AccessPolicy &policy) {
    const RoleRow &r = row_of(action);
    const Grant g = role == Role::viewer ? r.viewer : role == Role::operator_role ? r.operator_role : r.engineer;
    switch (g) {
    case Grant::none: return false;
    case Grant::all: return true;
    // With marked rows, a call that names no row is refused, since nothing shows that the row is
    // operable.
    case Grant::operable_rows: return policy.operable.empty() || (row && policy.operable.count(*row) != 0);
    case Grant::every_row_operable: return policy.operable.empty();
    }
    return false;
}

}  // namespace host
