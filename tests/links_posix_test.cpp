// Pages reached through links: a symbolic link stays a link and its
// target is rewritten once, a hard-linked page gets a file of its own, a
// link is followed only when a trusted user owns it, and link pages give
// back the descriptors they took.
#include <sys/stat.h>
#include <unistd.h>

#include "end_to_end.h"
#include "posix_setup.h"

namespace {

TEST_F(EndToEnd, APageThatIsALinkStaysALinkAndItsTargetIsRewritten) {
    write("site/a.htm", page_lower);
    write("shared/real.htm", page_upper);
    fs::create_symlink("../shared/real.htm", path("site/l.htm"));
    ToolResult result = run_tool(path("site"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(snapshot(), (Snapshot{{"site", "folder"}, {"site/a.htm", fixed_lower},
                                    {"site/l.htm", "link to ../shared/real.htm"},
                                    {"shared", "folder"}, {"shared/real.htm", fixed_upper}}));
}

// Two anchors show a second rewrite: it would add a second style block. The
// first name that leads to a file rewrites it; every later one is told.
TEST_F(EndToEnd, AFileReachedByTwoNamesIsRewrittenOnce) {
    const std::string two = "</title></head></title></head>";
    const std::string once = "</title>" + block + "</head></title></head>";
    write("site/a.htm", two);
    fs::create_symlink("a.htm", path("site/0-to-a.htm"));
    write("shared/real.htm", two);
    fs::create_symlink("../shared/real.htm", path("site/l.htm"));
    fs::create_symlink("../shared/real.htm", path("site/m.htm"));
    ToolResult result = run_tool(path("site"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, lines({"pagefix: warning: a.htm: already rewritten in this run through 0-to-a.htm; left as it is",
                                 "pagefix: warning: m.htm: already rewritten in this run through l.htm; left as it is"}));
    EXPECT_EQ(snapshot(), (Snapshot{{"site", "folder"}, {"site/a.htm", once},
                                    {"site/0-to-a.htm", "link to a.htm"},
                                    {"site/l.htm", "link to ../shared/real.htm"},
                                    {"site/m.htm", "link to ../shared/real.htm"},
                                    {"shared", "folder"}, {"shared/real.htm", once}}));
}

// The rename gives a hard-linked page a file of its own; the note says
// what became of the other names, which are pages of this run or not.
TEST_F(EndToEnd, AHardLinkedPageGetsAFileOfItsOwnAndANoteThatIsTrue) {
    write("a.htm", page_lower);
    fs::create_hard_link(path("a.htm"), path("copy.txt"));
    fs::create_hard_link(path("a.htm"), path("z.htm"));
    ToolResult result = run();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, lines({processing("a.htm"), processing("z.htm")}));
    EXPECT_EQ(result.err, lines({"pagefix: warning: a.htm: has 3 hard links; this name now has a file of its own; "
                                 "1 of the other names is a page that this run comes to later, and 1 keeps the "
                                 "old content",
                                 "pagefix: warning: z.htm: has 2 hard links; this name now has a file of its own, "
                                 "and the other name keeps the old content"}));
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower}, {"copy.txt", page_lower}, {"z.htm", fixed_lower}}));

    // The other name is reached later through a link: it is a page too.
    fs::remove(path("a.htm"));
    fs::remove(path("z.htm"));
    fs::create_hard_link(path("copy.txt"), path("b.htm"));
    fs::create_symlink("copy.txt", path("l.htm"));
    ToolResult linked = run();
    EXPECT_EQ(linked.status, 0);
    EXPECT_EQ(linked.err, lines({"pagefix: warning: b.htm: has 2 hard links; this name now has a file of its own; "
                                 "the other name is a page that this run comes to later"}));
    EXPECT_EQ(snapshot(), (Snapshot{{"b.htm", fixed_lower}, {"copy.txt", fixed_lower}, {"l.htm", "link to copy.txt"}}));
}

// A link that the run will not follow leads it nowhere: the other name
// behind it is not a page of this run.
TEST_F(EndToEnd, AHardLinkNoteCountsNoNameBehindALinkThatIsNotFollowed) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to make a link of another user";
    write("copy.txt", page_lower);
    fs::create_hard_link(path("copy.txt"), path("c.htm"));
    fs::create_symlink("copy.txt", path("m.htm"));
    ASSERT_EQ(lchown(path("m.htm").c_str(), other_user, other_group), 0);
    ToolResult refused = run();
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, lines({"pagefix: m.htm: not followed: the link belongs to neither you nor the folder's "
                                  "owner",
                                  "pagefix: warning: c.htm: has 2 hard links; this name now has a file of its own, "
                                  "and the other name keeps the old content"}));
    EXPECT_EQ(snapshot(), (Snapshot{{"c.htm", fixed_lower}, {"copy.txt", page_lower}, {"m.htm", "link to copy.txt"}}));
}

// Root in a shared folder must not be led out of it by a link that someone
// else planted: a link is followed only when it belongs to the runner or to
// the owner of its folder, the page itself and every link on the way.
TEST_F(EndToEnd, ALinkIsFollowedOnlyWhenTheRunnerOrItsFolderOwnerOwnsIt) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to make links of other users";
    const uid_t folder_owner = 1234;
    for (const char* name : {"a.htm", "b.htm", "c.htm", "d.htm"}) write(std::string("secret/") + name, page_lower);
    fs::create_directories(path("site"));
    fs::create_directories(path("hop"));
    ASSERT_EQ(chown(path("site").c_str(), folder_owner, folder_owner), 0);
    fs::permissions(path("site"), fs::perms::all | fs::perms::sticky_bit);
    struct Link {
        const char* name;
        const char* target;
        uid_t owner;
    } links[] = {
        {"site/by-runner.htm", "../secret/a.htm", 0},
        {"site/by-folder-owner.htm", "../secret/b.htm", folder_owner},
        {"site/by-other.htm", "../secret/c.htm", other_user},
        {"site/chain.htm", "../hop/d.htm", 0},
        {"hop/d.htm", "../secret/d.htm", other_user},
    };
    for (const Link& link : links) {
        fs::create_symlink(link.target, path(link.name));
        ASSERT_EQ(lchown(path(link.name).c_str(), link.owner, link.owner), 0);
    }
    ToolResult result = run_tool(path("site"));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              lines({"pagefix: by-other.htm: not followed: the link belongs to neither you nor the folder's owner",
                     "pagefix: chain.htm: not followed: the link " + fs::canonical(path("hop")).string() +
                         "/d.htm on the way belongs to neither you nor its folder's owner"}));
    Snapshot after = snapshot();
    EXPECT_EQ(after["secret/a.htm"], fixed_lower);
    EXPECT_EQ(after["secret/b.htm"], fixed_lower);
    EXPECT_EQ(after["secret/c.htm"], page_lower);
    EXPECT_EQ(after["secret/d.htm"], page_lower);
}

// The folder named on the command line is reached by the same rule, every
// link on the way to it: root must not be led to work in a folder of
// another user's choosing. The kernel refuses such a link only in a sticky
// world-writable folder, and only where fs.protected_symlinks says so; the
// tool refuses it in any folder, whatever the setting, so the case has both.
TEST_F(EndToEnd, AFolderArgumentFollowsOnlyTheLinksThatAPageWould) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to make links of other users";
    const uid_t folder_owner = 1234;
    for (const char* folder : {"secret", "secret/sub", "mine", "owners"}) write(std::string(folder) + "/a.htm", page_lower);
    for (const char* folder : {"shared", "plain"}) {
        fs::create_directories(path(folder));
        ASSERT_EQ(chown(path(folder).c_str(), folder_owner, folder_owner), 0);
    }
    fs::permissions(path("shared"), fs::perms::all | fs::perms::sticky_bit);
    struct Link {
        const char* name;
        const char* target;
        uid_t owner;
    } links[] = {
        {"shared/site", "../secret", other_user},
        {"plain/site", "../secret", other_user},
        {"shared/mine", "../mine", 0},
        {"shared/owners", "../owners", folder_owner},
    };
    for (const Link& link : links) {
        fs::create_directory_symlink(link.target, path(link.name));
        ASSERT_EQ(lchown(path(link.name).c_str(), link.owner, link.owner), 0);
    }
    const std::string real = fs::canonical(root).string();
    auto refused = [&real](const std::string& link) {
        return "cannot enter the folder: not followed: the link " + real + "/" + link +
               " on the way belongs to neither you nor its folder's owner";
    };
    const Snapshot before = snapshot();
    struct Case {
        std::string arg, error;
    } cases[] = {
        {real + "/shared/site", refused("shared/site")},
        {"shared/site/", refused("shared/site")},
        {"shared/site/sub", refused("shared/site")},
        {"plain/site", refused("plain/site")},
    };
    for (const Case& c : cases) {
        ToolResult result = run_with({c.arg});
        EXPECT_EQ(result.status, 1) << c.arg;
        EXPECT_EQ(result.out, "") << c.arg;
        EXPECT_EQ(result.err, lines({"pagefix: " + c.arg + ": " + c.error}));
        EXPECT_EQ(snapshot(), before) << c.arg;
    }
    for (const char* followed : {"shared/mine", "shared/owners"}) {
        ToolResult result = run_with({followed});
        EXPECT_EQ(result.status, 0) << followed;
        EXPECT_EQ(result.err, "") << followed;
    }
    Snapshot after = snapshot();
    EXPECT_EQ(after["mine/a.htm"], fixed_lower);
    EXPECT_EQ(after["owners/a.htm"], fixed_lower);
    EXPECT_EQ(after["secret/a.htm"], page_lower);
}

// A failing link page must give back what it took, or a low descriptor
// limit makes every later page fail. The links lead to a FIFO in another
// folder, which is only found out once that folder is reached.
TEST_F(EndToEnd, FailingLinkPagesReleaseWhatTheyTook) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizers' runtime opens descriptors of its own (a pipe to check memory), "
                    "so an exact descriptor limit cannot hold in this build";
#endif
    fs::create_directories(path("other"));
    ASSERT_EQ(mkfifo(path("other/pipe").c_str(), 0644), 0);
    fs::create_directories(path("site"));
    std::vector<std::string> errors;
    for (int i = 10; i < 15; ++i) {
        std::string name = "bad-" + std::to_string(i) + ".htm";
        fs::create_symlink("../other/pipe", path("site/" + name));
        errors.push_back("pagefix: " + name + ": Not a regular file");
    }
    for (int i = 10; i < 15; ++i) write("site/good-" + std::to_string(i) + ".htm", page_lower);
    usleep(150000);  // a page changed a moment ago is watched, which takes a descriptor more
    ToolOptions limited;
    // The standard streams, the folder, a page and its new file.
    limited.child_setup = descriptor_limit(6);
    ToolResult result = run_tool(path("site"), limited);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, lines(errors));
    for (int i = 10; i < 15; ++i) EXPECT_EQ(snapshot()["site/good-" + std::to_string(i) + ".htm"], fixed_lower);
}

// Each folder that a link leads to holds a descriptor until it is flushed:
// many such folders must not crowd out the pages that come after them.
TEST_F(EndToEnd, ManyFoldersReachedByLinksFitALowDescriptorLimit) {
    fs::create_directories(path("site"));
    const int folders = 48;
    for (int i = 0; i < folders; ++i) {
        std::string folder = "targets/" + std::to_string(i);
        write(folder + "/p.htm", page_lower);
        fs::create_symlink("../" + folder + "/p.htm", path("site/" + std::to_string(100 + i) + ".htm"));
    }
    ToolOptions limited;
    limited.child_setup = descriptor_limit(40);
    ToolResult result = run_tool(path("site"), limited);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    for (int i = 0; i < folders; ++i) EXPECT_EQ(snapshot()["targets/" + std::to_string(i) + "/p.htm"], fixed_lower);
}

}  // namespace
