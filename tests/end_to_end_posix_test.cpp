// What only a POSIX system shows: its name rules, links, rights, limits
// and signals.
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "end_to_end.h"

#ifdef __linux__
#include <linux/capability.h>
#include <sys/prctl.h>
#endif

using namespace std::string_literals;

namespace {

// Drops the right to override file permissions, so that a test running as
// root meets permission bits as a user would.
void drop_permission_override() {
    if (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 && geteuid() == 0) _exit(125);
    prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
}

TEST_F(EndToEnd, PagesAreTheNamesEndingInHtmInAnyCaseInByteOrder) {
    for (const char* name : {"b.htm", "A.HTM", "c.Htm", "a.html", "a.htm.bak", "a.htmx", ".hidden.htm", "htm"}) {
        write(name, "ILBRK");
    }
    ToolResult result = run();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, lines({processing("A.HTM"), processing("b.htm"), processing("c.Htm")}));
    Snapshot after = snapshot();
    for (const char* name : {"A.HTM", "b.htm", "c.Htm"}) {
        EXPECT_EQ(after[name], "<br> ") << name;
    }
    for (const char* name : {"a.html", "a.htm.bak", "a.htmx", ".hidden.htm", "htm"}) {
        EXPECT_EQ(after[name], "ILBRK") << name;
    }
}

TEST_F(EndToEnd, SpecialFilesAndBrokenLinksAreSkippedWithoutBlocking) {
    write("a.htm", page_lower);
    ASSERT_EQ(mkfifo(path("fifo.htm").c_str(), 0644), 0);
    fs::create_symlink("missing.htm", path("gone.htm"));
    fs::create_symlink("sub", path("sub-link.htm"));
    write("sub/keep", "");
    ToolResult result = run();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, lines({processing("a.htm"), processing("fifo.htm"), processing("gone.htm"),
                                 processing("sub-link.htm")}));
    EXPECT_EQ(result.err, lines({"pagefix: fifo.htm: Not a regular file",
                                 "pagefix: gone.htm: Broken symbolic link",
                                 "pagefix: sub-link.htm: Is a directory"}));
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower}, {"fifo.htm", "special"},
                                    {"gone.htm", "link to missing.htm"}, {"sub", "folder"},
                                    {"sub/keep", ""}, {"sub-link.htm", "link to sub"}}));
}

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

TEST_F(EndToEnd, PermissionsAndOwnerAreKept) {
    write("a.htm", page_lower);
    write("b.htm", page_upper);
    fs::permissions(path("a.htm"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::permissions(path("b.htm"), fs::perms::owner_all | fs::perms::others_write);
    bool root_user = geteuid() == 0;
    if (root_user) {
        ASSERT_EQ(chown(path("b.htm").c_str(), 1234, 5678), 0);
    }
    ToolResult result = run();
    EXPECT_EQ(result.status, 0) << result.err;
    struct stat a {}, b {};
    ASSERT_EQ(stat(path("a.htm").c_str(), &a), 0);
    ASSERT_EQ(stat(path("b.htm").c_str(), &b), 0);
    EXPECT_EQ(a.st_mode & 07777, 0640u);
    EXPECT_EQ(b.st_mode & 07777, 0702u);
    if (root_user) {
        EXPECT_EQ(b.st_uid, 1234u);
        EXPECT_EQ(b.st_gid, 5678u);
    }
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower}, {"b.htm", fixed_upper}}));
}

// A user who may write a page of another group cannot keep that group; the
// new file must not hand the page's group rights to the user's own group.
TEST_F(EndToEnd, GroupRightsDoNotPassToAnotherGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to set up a page of a foreign group";
    const uid_t user = 65534;
    write("bin/pagefix", "");
    fs::copy_file(PAGEFIX_BINARY, path("bin/pagefix"), fs::copy_options::overwrite_existing);
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    write("site/a.htm", page_lower);
    ASSERT_EQ(chown(path("site").c_str(), user, user), 0);
    ASSERT_EQ(chown(path("site/a.htm").c_str(), user, 0), 0);
    fs::permissions(path("site/a.htm"), fs::perms::owner_read | fs::perms::owner_write |
                    fs::perms::group_read | fs::perms::group_write);
    ToolOptions as_user;
    as_user.binary = path("bin/pagefix").string();
    as_user.child_setup = [user] {
        if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) _exit(125);
    };
    ToolResult result = run_tool(path("site"), as_user);
    EXPECT_EQ(result.status, 0) << result.err;
    struct stat a {};
    ASSERT_EQ(stat(path("site/a.htm").c_str(), &a), 0);
    EXPECT_EQ(a.st_uid, user);
    EXPECT_EQ(a.st_gid, user);
    EXPECT_EQ(a.st_mode & 07777, 0600u);
    EXPECT_EQ(snapshot()["site/a.htm"], fixed_lower);
}

TEST_F(EndToEnd, AFailedWriteLeavesThePageWholeAndNoTemporaryFile) {
    const std::string big = "<title>big</title></head>ILBRK" + std::string(5000, 'x');
    write("a.htm", page_lower);
    write("big.htm", big);
    ToolOptions limited;
    limited.child_setup = [] {
        rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
    };
    ToolResult result = run(limited);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, lines({processing("a.htm"), processing("big.htm")}));
    EXPECT_EQ(result.err, lines({"pagefix: big.htm: cannot write: File too large"}));
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower}, {"big.htm", big}}));
}

TEST_F(EndToEnd, AReadOnlyPageIsRefusedAndKept) {
    write("a.htm", page_lower);
    write("r.htm", page_upper);
    fs::permissions(path("r.htm"), fs::perms::owner_read | fs::perms::group_read);
    ToolOptions user;
    user.child_setup = drop_permission_override;
    ToolResult result = run(user);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, lines({"pagefix: r.htm: not writable: Permission denied"}));
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower}, {"r.htm", page_upper}}));
}

TEST_F(EndToEnd, AnUnreadableFolderIsAnErrorNotAnEmptyOne) {
    write("a.htm", page_lower);
    fs::permissions(root, fs::perms::owner_write | fs::perms::owner_exec);
    ToolOptions user;
    user.child_setup = drop_permission_override;
    ToolResult result = run(user);
    fs::permissions(root, fs::perms::owner_all);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, lines({"pagefix: cannot read the current directory: Permission denied"}));
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", page_lower}}));
}

// An interrupt ends the run between two pages: every page is either as it
// was or fully rewritten, and no temporary file is left behind.
TEST_F(EndToEnd, AnInterruptStopsBetweenPages) {
    const int count = 10000;
    for (int i = 0; i < count; ++i) write("p" + std::to_string(10000 + i) + ".htm", "ILBRK");
    ToolOptions interrupted;
    interrupted.while_running = [](int pid, const fs::path& out) {
        // The first block of progress lines shows that the run is under way.
        for (int wait = 0; wait < 10000 && (!fs::exists(out) || fs::file_size(out) == 0); ++wait) usleep(100);
        kill(pid, SIGINT);
    };
    ToolResult result = run(interrupted);
    EXPECT_EQ(result.status, 128 + SIGINT);
    Snapshot after = snapshot();
    ASSERT_EQ(after.size(), static_cast<std::size_t>(count)) << "no file is added";
    // Names sort as the tool handles them: the rewritten pages come first.
    std::size_t rewritten = 0, position = 0;
    for (const auto& [name, bytes] : after) {
        ASSERT_TRUE(bytes == "ILBRK" || bytes == "<br> ") << name << ": " << bytes;
        if (bytes == "<br> ") {
            EXPECT_EQ(rewritten++, position) << name << " is rewritten out of order";
        }
        ++position;
    }
    EXPECT_EQ(split_lines(result.out).size(), rewritten) << "each announced page was finished";
    EXPECT_GT(rewritten, 0u);
    EXPECT_LT(rewritten, static_cast<std::size_t>(count));
}

TEST_F(EndToEnd, OutputThatCannotBeWrittenIsAnError) {
    write("a.htm", page_lower);
    ToolOptions full;
    full.child_setup = [] {
        int fd = open("/dev/full", O_WRONLY);
        if (fd < 0 || dup2(fd, 1) < 0) _exit(125);
    };
    ToolResult result = run(full);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, lines({"pagefix: standard output: No space left on device"}));
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower}}));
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
}

}  // namespace
