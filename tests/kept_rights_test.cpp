// The mode of a page's new file where its owner or group cannot be kept.
#include <gtest/gtest.h>

#include "kept_rights.h"

namespace {

// People move between classes when the owner or group changes; nobody may
// end up with a right they did not have.
TEST(KeptMode, OnlyNarrowsWhenOwnerOrGroupCannotBeKept) {
    struct Case {
        unsigned page;
        pagefix::OwnerChange change;  // owner kept, group kept, runner had, new group had
        unsigned expected;
        const char* why;
    } cases[] = {
        {0644, {true, true, 0, 0}, 0644, "everything kept"},
        {06755, {true, true, 0, 0}, 06755, "set-id bits stay with owner and group"},
        {04755, {false, true, 7, 0}, 0755, "set-user-ID goes with the owner"},
        {02775, {true, false, 0, 5}, 0755, "set-group-ID goes with the group, whose rights become others'"},
        {0666, {false, false, 6, 6}, 0666, "a new group gets what everyone else has, no less"},
        {0660, {true, false, 0, 0}, 0600, "a new group gets nothing when others had nothing"},
        {0664, {true, false, 0, 4}, 0644, "others' read is the new group's read"},
        {01644, {false, false, 6, 4}, 01644, "the sticky bit is no right of anyone"},
        {0604, {false, false, 6, 4}, 0600, "members of a denied group, now among others, gain nothing"},
        {0607, {false, false, 7, 7}, 0700, "the page's owner, now among others, gains nothing"},
        {0760, {false, true, 6, 0}, 0660, "the runner, now the owner, keeps its own rights, not the owner's"},
        {0674, {true, false, 0, 5}, 0654, "the new group keeps what it had through an entry of its own"},
        {0467, {false, true, 6, 0}, 0644, "group and others, where the old owner may be now, get no more than it had"},
    };
    for (const Case& c : cases) EXPECT_EQ(pagefix::kept_mode(c.page, c.change), c.expected) << c.why;
}

}  // namespace
