// How a page that is a link is followed: whose links are trusted, and the
// path the walk keeps: tables.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>

#include "link_rules.h"

namespace {

// The runner is 0 (root); 1000 owns the shared folder; 2000 is anyone else.
TEST(Links, AreFollowedOnlyWhereTheRunnerOrTheFoldersOwnerOwnsThem) {
    // The refusal for the page itself names no path, unlike the one for a link further on.
    const std::string first = "not followed: the link belongs to neither you nor the folder's owner";
    struct Case {
        unsigned link_owner, folder_owner;
        // True when the link is the page itself; false for a link further on or on the way to a
        // folder, whose refusal names its path.
        bool the_page;
        // Empty when the link is followed.
        std::optional<std::string> refusal;
        const char* why;
    } cases[] = {
        {0, 1000, true, std::nullopt, "the runner's own link"},
        {1000, 1000, true, std::nullopt, "the folder owner's link"},
        {2000, 1000, true, first, "another user's link in a shared folder"},
        {2000, 2000, false, std::nullopt, "a link in a folder of its owner's, further on"},
        {2000, 1000, false,
         "not followed: the link /srv/shared/d.htm on the way belongs to neither you nor its folder's owner",
         "another user's link further on, or on the way to a folder, names itself"},
    };
    for (const Case& c : cases) {
        // The second argument is the runner, root here; the path shows up only in a refusal where
        // the_page is false.
        EXPECT_EQ(pagefix::link_refusal(c.link_owner, 0, c.folder_owner, c.the_page, "/srv/shared/d.htm"), c.refusal)
            << c.why;
    }
}

TEST(Links, KeepThePathTheWalkHasCome) {
    // Joining onto the root adds no second slash.
    EXPECT_EQ(pagefix::joined_path("/", "a"), "/a");
    EXPECT_EQ(pagefix::joined_path("/srv", "a"), "/srv/a");
    struct Parent {
        const char* path;
        const char* parent;
    } parents[] = {{"/srv/site", "/srv"}, {"/srv", "/"}, {"/", "/"}, {"relative", "/"}};
    // The root is its own parent, and a relative path's parent is taken as the root.
    for (const Parent& c : parents) EXPECT_EQ(pagefix::parent_path(c.path), c.parent) << c.path;
    struct Parts {
        const char* path;
        std::deque<std::string> parts;
    } cases[] = {
        {"a.htm", {"a.htm"}},
        {"../x//b.htm", {"..", "x", "b.htm"}},
        {"/srv/site/", {"srv", "site", "."}},
        {"/", {"."}},
        {"", {}},
    };
    // Doubled slashes give no empty part, ".." stays, a trailing slash or the bare root ends in
    // ".", and an empty path gives nothing.
    for (const Parts& c : cases) EXPECT_EQ(pagefix::path_components(c.path), c.parts) << c.path;
}

}  // namespace
