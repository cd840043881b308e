// The role table: what each role may do, with and without operable rows.
#include <gtest/gtest.h>

#include "roles.h"

namespace {

using host::Action;
using host::Role;

struct Case {
    Action action;
    bool viewer, operator_any_row, operator_operable, operator_other, engineer;
};

TEST(Roles, EachRoleMayDoWhatItsTableSays) {
    // Rows 5 and 7 marked operable; row 9 is not.
    const host::AccessPolicy marked{{5, 7}}, none{};
    const Case cases[] = {
        {Action::read, true, true, true, true, true},
        {Action::write, false, true, true, false, true},
        {Action::force, false, true, true, false, true},
        {Action::release, false, true, true, false, true},
        {Action::release_all, false, true, false, false, true},  // as releasing each row, while all are operable
        {Action::stop, false, false, false, false, true},
        {Action::start, false, false, false, false, true},
        {Action::save, false, false, false, false, true},
        {Action::trace, false, false, false, false, true},
        {Action::log, false, false, false, false, true},
        {Action::ack, false, true, true, true, true},
        {Action::shelve, false, false, false, false, true},
        {Action::audit, false, false, false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(host::action_name(c.action)));
        EXPECT_EQ(host::role_allows(Role::viewer, c.action, 5u, marked), c.viewer);
        EXPECT_EQ(host::role_allows(Role::operator_role, c.action, 9u, none), c.operator_any_row);
        EXPECT_EQ(host::role_allows(Role::operator_role, c.action, 7u, marked), c.operator_operable);
        EXPECT_EQ(host::role_allows(Role::operator_role, c.action, 9u, marked), c.operator_other);
        EXPECT_EQ(host::role_allows(Role::engineer, c.action, 9u, marked), c.engineer);
    }
}

TEST(Roles, NamesRoundTripAndUnknownOnesAreRefused) {
    for (Role r : {Role::viewer, Role::operator_role, Role::engineer})
        EXPECT_EQ(host::parse_role(host::role_name(r)), r);
    EXPECT_FALSE(host::parse_role("admin"));
    EXPECT_FALSE(host::parse_role("Operator"));
    EXPECT_FALSE(host::parse_role(""));
}

}  // namespace
