// The ACL of a page's new file: the mode bits it shows, and what a change of
// owner or group leaves of it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "acl_bytes.h"
#include "acl_rules.h"

using namespace std::string_literals;

namespace {

// A short alias for any_id, so that each entry list fits on a line.
constexpr unsigned any = any_id;

TEST(PosixAcl, ShowsItsBitsInTheMode) {
    // user::rw- user:65534:r-- group::r-- group:1004:r-x mask::r-x other::---
    std::string page = acl({{0x01, 6, any}, {0x02, 4, 65534}, {0x04, 4, any}, {0x08, 5, 1004}, {0x10, 5, any},
                            {0x20, 0, any}});
    // With a mask entry, the group digit of the mode comes from the mask (r-x, 5), not from the
    // owning group's entry (r--, 4). So owner 6, mask 5 and others 0 give 0650. The second ACL has
    // no mask, so the owning group's own 5 fills the group digit: 0751.
    EXPECT_EQ(pagefix::acl_mode_bits(page), 0650u) << "the mask stands for the group class";
    EXPECT_EQ(pagefix::acl_mode_bits(acl({{0x01, 7, any}, {0x04, 5, any}, {0x20, 1, any}})), 0751u);
}

// Tags: 1 owner, 2 named user, 4 owning group, 8 named group, 16 mask, 32
// others. The page's owner is 1234; the new file's group is 1002.
TEST(PosixAcl, AChangeOfOwnerOrGroupOnlyNarrowsWhatAnyoneMayDo) {
    // Each case holds the page's ACL, the change of ownership, and the ACL the new file must get.
    // kept_acl is always called with page owner 1234 and new group 1002.
    struct Case {
        const char* why;
        std::string page;
        pagefix::OwnerChange change;  // owner kept, group kept, runner had
        std::string expected;
    } cases[] = {
        {"owner and group kept: the ACL stays as it is, raw entries and all",
         acl({{1, 6, any}, {4, 6, any}, {8, 4, 3002}, {16, 0, any}, {32, 6, any}}), {true, true, 0, 0},
         acl({{1, 6, any}, {4, 6, any}, {8, 4, 3002}, {16, 0, any}, {32, 6, any}})},
        {"the old owner, now outside the owner class, gains nothing through a named group",
         acl({{1, 4, any}, {4, 4, any}, {8, 6, 2001}, {16, 6, any}, {32, 0, any}}), {false, false, 6, 0},
         acl({{1, 6, any}, {4, 0, any}, {8, 6, 2001}, {16, 4, any}, {32, 0, any}})},
        {"members of the new group whom a named group denied gain nothing",
         acl({{1, 6, any}, {2, 6, 1002}, {4, 4, any}, {8, 0, 3001}, {16, 6, any}, {32, 4, any}}), {false, false, 6, 0},
         acl({{1, 6, any}, {2, 6, 1002}, {4, 0, any}, {8, 0, 3001}, {16, 6, any}, {32, 4, any}})},
        {"under a mask of nothing the old group had nothing, and among others it still has nothing",
         acl({{1, 6, any}, {4, 6, any}, {8, 4, 3002}, {16, 0, any}, {32, 6, any}}), {false, false, 6, 0},
         acl({{1, 6, any}, {4, 0, any}, {8, 4, 3002}, {16, 0, any}, {32, 0, any}})},
        {"the new group keeps what its own entry gave it, capped by the old group",
         acl({{1, 7, any}, {4, 4, any}, {8, 5, 1002}, {16, 5, any}, {32, 7, any}}), {false, false, 7, 0},
         acl({{1, 7, any}, {4, 4, any}, {8, 5, 1002}, {16, 5, any}, {32, 4, any}})},
        {"the old owner's own named entry grants no more than it had as the owner",
         acl({{1, 4, any}, {2, 6, 1234}, {4, 0, any}, {16, 6, any}, {32, 0, any}}), {false, true, 6, 0},
         acl({{1, 6, any}, {2, 4, 1234}, {4, 0, any}, {16, 4, any}, {32, 0, any}})},
    };
    // In the fifth case, others fall from 7 to 4, the bits of the old owning group, while the
    // named entry of group 1002 keeps its 5. In the sixth, the named entry of 1234 falls from 6 to
    // 4, what that user had as owner.
    for (const Case& c : cases) {
        EXPECT_EQ(pagefix::kept_acl(c.page, c.change, 1234, 1002), c.expected) << c.why;
    }
    // The malformed inputs are an empty string, a header shorter than its four bytes, another
    // version word, one stray byte after the entries, and an ACL whose entries lack an owning
    // group and a mask. Every one must give nullopt from both functions.
    for (const std::string& bad : {""s, "\x02\0\0"s, "\x01\0\0\0"s + acl({{0x01, 6, any}}).substr(4),
                                   acl({{0x01, 6, any}}) + "x", acl({{0x01, 6, any}, {0x20, 0, any}})}) {
        EXPECT_EQ(pagefix::acl_mode_bits(bad), std::nullopt);
        EXPECT_EQ(pagefix::kept_acl(bad, {false, false, 6, 0}, 1234, 1002), std::nullopt);
    }
}

}  // namespace
