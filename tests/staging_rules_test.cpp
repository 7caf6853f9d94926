// What staging a page decides before and after it tries: a folder that
// refuses replacements, and the page that waits for room.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "staging_rules.h"

namespace {

TEST(Staging, IsRefusedInAFolderThatIsAppendOnlyOrImmutable) {
    EXPECT_EQ(pagefix::folder_refuses_replacement(false, " in /srv/site"), std::nullopt);
    EXPECT_EQ(pagefix::folder_refuses_replacement(true, ""),
              "cannot replace pages: the folder is append-only or immutable");
    EXPECT_EQ(pagefix::folder_refuses_replacement(true, " in /srv/site"),
              "cannot replace pages in /srv/site: the folder is append-only or immutable");
}

// Only a page without room, with new files in its batch that can give room
// back, and no watch to lose, waits for the batch to commit; any other
// refusal fails the page.
TEST(Staging, WaitsForItsBatchOnlyWhereTheBatchMayGiveRoomBack) {
    using pagefix::ErrorKind;
    struct Case {
        ErrorKind error;
        bool batch_holds_files, watched, again;
        const char* why;
    } cases[] = {
        {ErrorKind::no_room, true, false, true, "the batch's files may hold the room"},
        {ErrorKind::no_room, false, false, false, "nothing to give back: the disk is full"},
        {ErrorKind::no_room, true, true, false, "a watched page's watch ends with the batch"},
        {ErrorKind::access_denied, true, false, false, "no room is not the matter"},
        {ErrorKind::unsupported, true, false, false, "no room is not the matter"},
        {ErrorKind::other, true, false, false, "no room is not the matter"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pagefix::stage_after_commit(c.error, c.batch_holds_files, c.watched), c.again) << c.why;
    }
}

// A sticky folder lets only root and the owners of the page or the folder
// rename over a page; elsewhere anyone who may write the folder.
TEST(Staging, ASecondNameIsGivenOnlyWhereTheRenameWillBeAllowed) {
    struct Case {
        bool sticky;
        std::uint64_t runner, folder_owner, page_owner;
        bool allowed;
        const char* why;
    } cases[] = {
        {false, 1000, 0, 2000, true, "not sticky: the folder's rights decide"},
        {true, 0, 1000, 2000, true, "root"},
        {true, 1000, 1000, 2000, true, "the folder's owner"},
        {true, 1000, 0, 1000, true, "the page's owner"},
        {true, 1000, 0, 2000, false, "someone else's page in someone else's sticky folder"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pagefix::sticky_folder_allows_rename(c.sticky, c.runner, c.folder_owner, c.page_owner), c.allowed)
            << c.why;
    }
}

}  // namespace
