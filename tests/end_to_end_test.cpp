// The built tool, run in a fresh scratch folder per case: its output, its
// exit status and every byte of the folder afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "page_fix.h"
#include "run_tool.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#endif

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

const std::string block(pagefix::style_block);

// Pages as a user would have them, with what the tool must make of them.
const std::string page_lower = "<html><head><title>A</title></head>\r\n<body>ILBRK GTSS LTSS</body>";
const std::string fixed_lower = "<html><head><title>A</title>" + block + "</head>\r\n<body><br>  >       <</body>";
const std::string page_upper = "<HTML><HEAD><TITLE>B</TITLE></HEAD>ILBRK</HTML>\n";
const std::string fixed_upper = "<HTML><HEAD><TITLE>B</TITLE>" + block + "</HEAD><br> </HTML>\n";

std::string lines(const std::vector<std::string>& each) {
    std::string text;
    for (const std::string& line : each) text += line + line_end;
    return text;
}

std::string processing(const std::string& name) { return "Processing " + name + "..."; }

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> result;
    std::string::size_type start = 0, end;
    std::string eol = line_end;
    while ((end = text.find(eol, start)) != std::string::npos) {
        result.push_back(text.substr(start, end - start));
        start = end + eol.size();
    }
    if (start < text.size()) result.push_back(text.substr(start));
    return result;
}

// Linux sorts the names; Windows hands them over in its search's order,
// which the tests do not fix.
void expect_lines(const std::string& actual, std::vector<std::string> expected) {
#ifdef _WIN32
    std::vector<std::string> got = split_lines(actual);
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(actual, lines(split_lines(actual))) << "every line ends in " << (line_end[1] ? "CR LF" : "LF");
#else
    EXPECT_EQ(actual, lines(expected));
#endif
}

// Everything in a folder: files with their bytes, folders, links with
// their targets.
using Snapshot = std::map<std::string, std::string>;

class EndToEnd : public ::testing::Test {
protected:
    fs::path root;

    void SetUp() override {
        static int counter = 0;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root = fs::temp_directory_path() /
               ("pagefix-e2e-" + std::string(info->name()) + "-" + std::to_string(++counter));
        fs::remove_all(root);
        fs::create_directories(root);
    }

    void TearDown() override {
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(root, ignored)) {
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add |
                            fs::perm_options::nofollow, ignored);
        }
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(root, ignored);
    }

    fs::path path(const std::string& name) const { return root / fs::u8path(name); }

    void write(const std::string& name, const std::string& bytes) const {
        fs::create_directories(path(name).parent_path());
        std::ofstream(path(name), std::ios::binary) << bytes;
    }

    Snapshot snapshot() const {
        Snapshot result;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            std::string name = entry.path().lexically_relative(root).generic_u8string();
            if (entry.is_symlink()) {
                result[name] = "link to " + fs::read_symlink(entry.path()).generic_u8string();
            } else if (entry.is_directory()) {
                result[name] = "folder";
            } else if (entry.is_regular_file()) {
                std::ifstream in(entry.path(), std::ios::binary);
                result[name] = std::string(std::istreambuf_iterator<char>(in), {});
            } else {
                result[name] = "special";
            }
        }
        return result;
    }

    ToolResult run(const ToolOptions& options = {}) const { return run_tool(root, options); }

    ToolResult run_with(std::vector<std::string> args) const {
        ToolOptions options;
        options.args = std::move(args);
        return run(options);
    }
};

TEST_F(EndToEnd, RewritesEveryPageByteForByte) {
    write("a.htm", page_lower);
    write("b.htm", page_upper);
    write("empty.htm", "");
    write("mixed.htm", "</Title></Head>\nLTSS\0ILBRK"s);
    write("notes.txt", "ILBRK stays");
    ToolResult result = run();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    expect_lines(result.out, {processing("a.htm"), processing("b.htm"), processing("empty.htm"),
                              processing("mixed.htm")});
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower},
                                    {"b.htm", fixed_upper},
                                    {"empty.htm", ""},
                                    {"mixed.htm", "</Title></Head>\n   <\0ILBRK"s},
                                    {"notes.txt", "ILBRK stays"}}));
}

TEST_F(EndToEnd, ASecondRunOnlyFillsFurtherAnchors) {
    write("one.htm", page_lower);
    write("two.htm", "</title></head></TITLE></HEAD>");
    ASSERT_EQ(run().status, 0);
    Snapshot first = snapshot();
    ASSERT_EQ(run().status, 0);
    Snapshot second = snapshot();
    EXPECT_EQ(second["one.htm"], first["one.htm"]);
    EXPECT_EQ(second["two.htm"], "</title>" + block + "</head></TITLE>" + block + "</HEAD>");
}

TEST_F(EndToEnd, AFolderWithoutPagesIsLeftAlone) {
    write("notes.txt", "GTSS");
    write("sub/inner.htm", "ILBRK");
    ToolResult result = run();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, lines({"No *.htm files in current directory!"}));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(snapshot(), (Snapshot{{"notes.txt", "GTSS"}, {"sub", "folder"}, {"sub/inner.htm", "ILBRK"}}));
}

TEST_F(EndToEnd, HelpAndVersionTouchNothing) {
    write("a.htm", page_lower);
    for (const char* flag : {"--help", "--version"}) {
        ToolResult result = run_with({flag});
        EXPECT_EQ(result.status, 0) << flag;
        EXPECT_EQ(result.err, "") << flag;
        EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", page_lower}})) << flag;
        EXPECT_NE(result.out.find(flag == "--help"s ? "Usage: pagefix" : "pagefix 1."), std::string::npos)
            << result.out;
    }
}

TEST_F(EndToEnd, OtherArgumentsAreIgnored) {
    write("a.htm", page_lower);
    ToolResult result = run_with({"b.htm", "-x"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, lines({processing("a.htm")}));
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower}}));
}

TEST_F(EndToEnd, AFolderNamedLikeAPageIsReportedAndTheRunGoesOn) {
    write("a.htm", page_lower);
    write("x.htm/inner.htm", "ILBRK");
    write("z.htm", page_upper);
    ToolResult result = run();
    EXPECT_EQ(result.status, 1);
    expect_lines(result.out, {processing("a.htm"), processing("x.htm"), processing("z.htm")});
    EXPECT_EQ(result.err, lines({"pagefix: x.htm: Is a directory"}));
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower}, {"x.htm", "folder"},
                                    {"x.htm/inner.htm", "ILBRK"}, {"z.htm", fixed_upper}}));
}

TEST_F(EndToEnd, ErrorLinesFollowTheirPageInOneStream) {
    write("a.htm", page_lower);
    write("x.htm/keep", "");
    write("z.htm", page_upper);
    ToolOptions merged;
    merged.merge_streams = true;
    std::vector<std::string> got = split_lines(run(merged).out);
    ASSERT_EQ(got.size(), 4u);
    auto error = std::find(got.begin(), got.end(), "pagefix: x.htm: Is a directory");
    ASSERT_NE(error, got.end());
    ASSERT_NE(error, got.begin());
    EXPECT_EQ(*(error - 1), processing("x.htm"));
}

#ifdef _WIN32

TEST_F(EndToEnd, ANameOutsideTheAnsiCodePageIsHandled) {
    const std::string name = u8"страница-\u00df-\u4e2d.htm";
    write(name, page_lower);
    ToolResult result = run();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, lines({processing(name)})) << "redirected output is UTF-8";
    EXPECT_EQ(snapshot(), (Snapshot{{name, fixed_lower}}));
}

TEST_F(EndToEnd, AReadOnlyPageIsRefusedAndKept) {
    write("a.htm", page_lower);
    write("r.htm", page_upper);
    fs::permissions(path("r.htm"), fs::perms::owner_write | fs::perms::group_write |
                    fs::perms::others_write, fs::perm_options::remove);
    ToolResult result = run();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("pagefix: r.htm: not writable: ", 0), 0u) << result.err;
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower}, {"r.htm", page_upper}}));
}

// Another program holds the page open without sharing deletion, so the
// replacement is refused, retried and finally given up.
TEST_F(EndToEnd, APageThatCannotBeReplacedIsKeptWhole) {
    write("a.htm", page_lower);
    write("held.htm", page_upper);
    HANDLE held = CreateFileW(path("held.htm").wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ToolResult result = run();
    CloseHandle(held);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("pagefix: held.htm: cannot replace: ", 0), 0u) << result.err;
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower}, {"held.htm", page_upper}}));
}

#else  // The fixtures below need POSIX files, links, limits and rights, or
       // test the Linux name rules (Windows' own search decides there).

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

// Two anchors show a second rewrite: it would add a second style block.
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
    const std::string note = ": links to a file that this run rewrites under another name; left as it is";
    EXPECT_EQ(result.err, lines({"pagefix: 0-to-a.htm" + note, "pagefix: m.htm" + note}));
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

TEST_F(EndToEnd, AHardLinkedPageIsRewrittenUnderItsOwnNameOnly) {
    write("a.htm", page_lower);
    fs::create_hard_link(path("a.htm"), path("copy.txt"));
    ToolResult result = run();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, lines({"pagefix: a.htm: has 2 hard links; the other names keep the old content"}));
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower}, {"copy.txt", page_lower}}));
}

#endif

}  // namespace
