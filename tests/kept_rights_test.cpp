// The mode of a page's new file where its owner or group cannot be kept,
// and with the ACL it is given.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "acl_bytes.h"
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

// The mode as a whole: without an ACL the new group was among others; with
// one, the mode shows the ACL that is kept, beside the special bits that
// the owner and group allow. The new group's rights given in the change are
// never read: it is measured here. The page's owner is 1234, the new group
// 1002.
TEST(KeptAccess, TheModeFollowsTheAclOrElseTheClassesOfThePage) {
    // user::rwx group::r-- group:1002:r-x mask::r-x other::rwx
    const std::string own_entry = acl({{1, 7, any_id}, {4, 4, any_id}, {8, 5, 1002}, {16, 5, any_id}, {32, 7, any_id}});
    const std::string own_entry_kept =
        acl({{1, 7, any_id}, {4, 4, any_id}, {8, 5, 1002}, {16, 5, any_id}, {32, 4, any_id}});
    const std::string unknown = "cannot keep the ACL: the page's ACL is not one this tool knows";
    struct Case {
        const char* why;
        unsigned page;
        std::optional<std::string> acl;
        pagefix::OwnerChange change;  // owner kept, group kept, runner had, new group had (never read)
        unsigned mode;
        std::optional<std::string> kept_acl;
        std::optional<std::string> failure;
    } cases[] = {
        {"everything kept", 06755, std::nullopt, {true, true, 0, 0}, 06755, std::nullopt, std::nullopt},
        {"a new group gets what others had, not what it is said to have", 02674, std::nullopt, {true, false, 0, 7},
         0644, std::nullopt, std::nullopt},
        {"a new group where others had nothing", 0670, std::nullopt, {true, false, 0, 7}, 0600, std::nullopt,
         std::nullopt},
        {"the runner becomes the owner with its own rights", 04755, std::nullopt, {false, true, 5, 0}, 0555,
         std::nullopt, std::nullopt},
        {"with the ACL kept, the mode shows it, beside the set-ID and sticky bits", 07757, own_entry,
         {true, true, 0, 0}, 07757, own_entry, std::nullopt},
        {"the ACL's bits, not the page's mode", 01640, own_entry, {true, true, 0, 0}, 01757, own_entry,
         std::nullopt},
        {"a new group under an ACL: its own entry, set-group-ID gone", 06757, own_entry, {false, false, 7, 0}, 0754,
         own_entry_kept, std::nullopt},
        {"an ACL this tool does not know", 0644, std::string("\x02\0\0\0", 4), {true, true, 0, 0}, 0, std::nullopt,
         unknown},
        {"nor one it cannot read", 0644, std::string("\x02\0\0"), {false, false, 6, 0}, 0, std::nullopt, unknown},
    };
    for (const Case& c : cases) {
        pagefix::KeptAccess kept = pagefix::kept_access(c.page, c.acl, c.change, 1234, 1002);
        EXPECT_EQ(kept.mode, c.mode) << std::oct << c.why << ": " << kept.mode;
        EXPECT_EQ(kept.acl, c.kept_acl) << c.why;
        EXPECT_EQ(kept.failure, c.failure) << c.why;
    }
}

}  // namespace
