// What a Windows program meets under Wine from the Linux side: names that
// Windows cannot show or that Wine's paths shorten, Unix links, standard
// streams that a Linux shell set up, and a folder that turns read-only. The
// files are made, and the tool started, by Unix commands that Wine runs.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "end_to_end.h"

namespace {

std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> line_set(const std::string& text) {
    std::vector<std::string> each = split_lines(text);
    return {each.begin(), each.end()};
}

// A run of the tool started by a Linux shell in `folder`, with the shell's
// redirections, as a user at a Linux prompt starts it under Wine.
struct ShellRun {
    bool started = false;
    int status = -1;
    std::string err;  // standard error, unless the redirections send it elsewhere
};

ShellRun run_from_shell(const fs::path& folder, const std::wstring& redirections, const std::wstring& before = L"") {
    ShellRun run;
    std::wstring emulator = fs::u8path(PAGEFIX_EMULATOR).wstring();
    if (emulator.empty()) return run;
    fs::path status = folder.parent_path() / "status", err = folder.parent_path() / "err";
    // In a subshell of its own, so that `before` may change its folder.
    std::wstring command = L"(" + before + emulator + L" '" + fs::u8path(PAGEFIX_BINARY).wstring() + L"' " +
                           redirections + L" 2>>../err; echo $? > ../status)";
    if (!run_unix(folder, command) || !fs::exists(status)) return run;
    run.started = true;
    run.status = std::stoi(slurp(status));
    run.err = slurp(err);
    fs::remove(status);
    fs::remove(err);
    return run;
}

// The file that standard output goes to is the run's log, even where it is
// a page: it is left alone with a warning and the run goes on, whether the
// stream was opened by a Windows program (as cmd opens it for `>`, sharing
// only reading, so that the page could not even be opened for writing) or
// made by Wine from a Linux shell's descriptor (which tells no volume).
TEST_F(EndToEnd, TheFileThatTheRunsOutputGoesToIsLeftAlone) {
    const std::string note = "pagefix: warning: log.htm: this run's own output goes to this file; left as it is";
    for (bool from_shell : {false, true}) {
        SCOPED_TRACE(from_shell ? "a Linux shell's > log.htm" : "a Windows program's > log.htm");
        write("site/a.htm", page_lower);
        write("site/log.htm", page_upper);
        ShellRun run;
        if (from_shell) {
            run = run_from_shell(path("site"), L"> log.htm");
            if (!run.started) GTEST_SKIP() << "needs Wine, and the tool started from a Unix shell";
        } else {
            ToolOptions options;
            options.out_file = path("site/log.htm");
            ToolResult result = run_tool(path("site"), options);
            run = {true, result.status, result.err};
        }
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, lines({note}));
        EXPECT_EQ(line_set(slurp(path("site/log.htm"))),
                  (std::set<std::string>{processing("a.htm"), processing("log.htm")}));
        EXPECT_EQ(slurp(path("site/a.htm")), fixed_lower);
        fs::remove_all(path("site"));
    }
}

// Every new file is flushed before it replaces its page. Wine does a
// Windows flush (FlushFileBuffers) as an fsync of the file, which strace
// shows from the Linux side under the new file's hidden name.
TEST_F(EndToEnd, EachNewFileIsFlushedUnderItsHiddenName) {
    for (const char* name : {"site/a.htm", "site/b.htm", "site/c.htm"}) write(name, page_lower);
    if (!run_unix(root, L"command -v strace >/dev/null")) GTEST_SKIP() << "needs strace on the Linux side";
    ShellRun run = run_from_shell(path("site"), L">/dev/null", L"strace -f -y -qq -e trace=fsync,fdatasync -o ../trace ");
    if (!run.started) GTEST_SKIP() << "needs Wine, and the tool started from a Unix shell";
    EXPECT_EQ(run.status, 0) << run.err;
    std::set<std::string> flushed;
    std::istringstream trace(slurp(path("trace")));
    for (std::string line; std::getline(trace, line);) {
        std::size_t hidden = line.find("/.pagefix-");
        if (hidden != std::string::npos && line.find("= 0") != std::string::npos) {
            flushed.insert(line.substr(hidden, line.find('>', hidden) - hidden));
        }
    }
    EXPECT_EQ(flushed.size(), 3u) << "one flush of each page's new file:\n" << slurp(path("trace"));
    EXPECT_EQ(slurp(path("site/c.htm")), fixed_lower);
}

// `pagefix >&-`: Wine then hands the program the first file it opened under
// that descriptor (the current folder) as its standard output. The lines
// are dropped, as on Linux, and the run does not fail for them.
TEST_F(EndToEnd, AStandardOutputThatTheCallerClosedIsDropped) {
    write("site/a.htm", page_lower);
    write("site/b.htm", page_upper);
    ShellRun run = run_from_shell(path("site"), L">&-");
    if (!run.started) GTEST_SKIP() << "needs Wine, and the tool started from a Unix shell";
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(snapshot(), (Snapshot{{"site", "folder"}, {"site/a.htm", fixed_lower}, {"site/b.htm", fixed_upper}}));
}

// Wine shows a Unix link as a plain file, reports paths without their
// trailing dots and spaces, cannot show `*` in a Windows path, lists two
// names that are not UTF-8 as the same text, and opens one file for two such
// names that differ in letter case. A page is replaced only through a name
// that leads to the very file that was listed and read and cannot be a
// link; where none can be trusted, the page is left with the reason.
TEST_F(EndToEnd, APageIsReplacedOnlyThroughANameThatLeadsToItsFile) {
    write("src/page", page_lower);
    write("src/fixed", fixed_lower);
    fs::create_directories(path("site"));
    if (!run_unix(root, L"(cd site && cp ../src/page a.htm. && ln -s a.htm. a.htm && cp ../src/page 'b.htm ' && "
                        L"cp ../src/page 'x*y' && ln -s 'x*y' c.htm && cp ../src/page $(printf '\\377').htm && "
                        L"cp ../src/page $(printf '\\376').htm && cp ../src/page $(printf 'a\\351').htm && "
                        L"cp ../src/page $(printf 'A\\351').htm && cp ../src/page p.htm)")) {
        GTEST_SKIP() << "needs Wine on a Linux folder";
    }
    ToolResult result = run_tool(path("site"));
    EXPECT_EQ(result.status, 1);
    const std::string ambiguous =
        "another name of this folder leads to the same file, and which of them is a link cannot be told; left as it is";
    const std::string repeated =
        "another file of this folder is listed under the same name, and the two cannot be told apart; left as it is";
    const std::string unnamed = "the file it leads to has no name through which it can be replaced safely; left as it is";
    // Wine opens whichever of a\351.htm and A\351.htm it meets first.
    const std::string other = "Windows opens another file by this name; left as it is";
    bool small_a_reached = result.err.find("pagefix: A\xef\xbf\xbd.htm: " + other) != std::string::npos;
    const std::string unreached = small_a_reached ? "A" : "a", reached = small_a_reached ? "a" : "A";
    std::vector<std::string> errors = split_lines(result.err);
    std::multiset<std::string> got(errors.begin(), errors.end());
    EXPECT_EQ(got, (std::multiset<std::string>{"pagefix: a.htm: " + ambiguous, "pagefix: a.htm.: " + ambiguous,
                                               "pagefix: c.htm: " + unnamed, "pagefix: \xef\xbf\xbd.htm: " + repeated,
                                               "pagefix: \xef\xbf\xbd.htm: " + repeated,
                                               "pagefix: " + unreached + "\xef\xbf\xbd.htm: " + other}))
        << result.err;
    EXPECT_TRUE(run_unix(root, L"(cd site && test -L a.htm && test -L c.htm)")) << "the links are still links";
    EXPECT_TRUE(run_unix(root, L"(cd site && cmp -s a.htm. ../src/page && cmp -s 'x*y' ../src/page && "
                               L"cmp -s $(printf '\\377').htm ../src/page && cmp -s $(printf '\\376').htm ../src/page)"))
        << "the pages without a trustworthy name are as they were";
    EXPECT_TRUE(run_unix(root, L"(cd site && cmp -s 'b.htm ' ../src/fixed && cmp -s p.htm ../src/fixed)"))
        << "b.htm , reported without its space, and p.htm are rewritten";
    std::wstring a_reached = fs::u8path(reached).wstring(), a_unreached = fs::u8path(unreached).wstring();
    EXPECT_TRUE(run_unix(root, L"(cd site && cmp -s $(printf '" + a_reached + L"\\351').htm ../src/fixed && "
                               L"cmp -s $(printf '" + a_unreached + L"\\351').htm ../src/page)"))
        << "of the two names that Wine opens as one file, the one it reaches is rewritten, the other is as it was";
    EXPECT_TRUE(run_unix(root, L"(cd site && test $(ls -A | wc -l) -eq 10)")) << "no other file is left";
    run_unix(root, L"rm -rf site");
}

// A folder whose entries may be added but not removed (append-only, as
// Linux's chattr +a makes it): the new file is written, but it can neither
// replace the page nor be removed, and the failure names it.
TEST_F(EndToEnd, ATemporaryFileThatCannotBeRemovedIsNamed) {
    write("site/a.htm", page_upper);
    if (!run_unix(root, L"chattr +a site")) {
        GTEST_SKIP() << "needs Wine, root and a file system that keeps the append-only flag (chattr +a)";
    }
    ToolResult result = run_tool(path("site"));
    ASSERT_TRUE(run_unix(root, L"chattr -a site")) << "the folder stays append-only";
    EXPECT_EQ(result.status, 1);
    std::vector<std::string> errors = split_lines(result.err);
    ASSERT_EQ(errors.size(), 1u) << result.err;
    EXPECT_EQ(errors[0].rfind("pagefix: a.htm: cannot replace: ", 0), 0u) << errors[0];
    const std::string before_name = "; the temporary file ";
    std::size_t named = errors[0].find(before_name + ".pagefix-");
    ASSERT_NE(named, std::string::npos) << errors[0];
    named += before_name.size();
    std::size_t name_end = errors[0].find(" could not be removed: ", named);
    ASSERT_NE(name_end, std::string::npos) << errors[0];
    std::string left = errors[0].substr(named, name_end - named);
    EXPECT_EQ(snapshot(), (Snapshot{{"site", "folder"}, {"site/a.htm", page_upper}, {"site/" + left, fixed_upper}}))
        << "the file named is the one left";
}

// From its read until its replacement the page is held: no Windows program
// may open it for writing, not even while a replacement that another
// program refuses (it holds the page without sharing its deletion) is
// tried again. Where the system cannot replace a file held open (Wine) the
// hold ends for the instant of each try, so a writer that tries every few
// milliseconds is let in rarely if ever. (Unix programs ignore Windows'
// sharing; see docs/windows.md.)
TEST_F(EndToEnd, APageIsHeldAgainstWritersUntilItsReplacement) {
    write("a.htm", page_lower);
    const std::wstring page = path("a.htm").wstring();
    HANDLE blocker = CreateFileW(page.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(blocker, INVALID_HANDLE_VALUE);
    std::atomic<bool> done{false};
    int tries = 0, opened = 0;
    std::thread writer([&] {
        while (!done && !temporary_file_in(root)) std::this_thread::yield();
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
        while (!done && std::chrono::steady_clock::now() < until) {
            HANDLE file = CreateFileW(page.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            ++tries;
            if (file != INVALID_HANDLE_VALUE) {
                ++opened;
                CloseHandle(file);
            }
            Sleep(5);
        }
        CloseHandle(blocker);  // the replacement may go through now
    });
    ToolResult result = run();
    done = true;
    writer.join();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_GE(tries, 10);
    EXPECT_LT(opened * 4, tries) << "the writer opened the page for writing on " << opened << " of " << tries
                                 << " tries while it was being replaced";
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower}}));
}

// Wine starts a program in the folder that Windows' rules make of the
// shell's folder, or in C:\windows (docs/windows.md), which the program
// cannot see. A folder named on the command line is the program's own to
// enter: Windows reads `site.` as `site`, so the folder meant cannot be
// reached by that name, and the run fails rather than going on in the
// current folder.
TEST_F(EndToEnd, AFolderArgumentThatWindowsCannotEnterFailsTheRun) {
    write("src/page", page_lower);
    write("a.htm", page_upper);
    if (!run_unix(root, L"mkdir site. && cp src/page site./a.htm")) GTEST_SKIP() << "needs Wine on a Linux folder";
    ToolResult result = run_with({"site."});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("pagefix: site.: cannot enter the folder: ", 0), 0u) << result.err;
    EXPECT_EQ(split_lines(result.err).size(), 1u) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(slurp(path("a.htm")), page_upper) << "the current folder is left alone";
    EXPECT_TRUE(run_unix(root, L"cmp -s site./a.htm src/page")) << "the page is as it was";
    run_unix(root, L"rm -rf site.");
}

// Wine lists the Linux names d\351 and d\350 both as d\uFFFD and enters
// whichever it meets first by that name; it enters Site or site by its exact
// name, and either by SITE. A folder that may be another, named on the
// command line or the one the run starts in, fails the run and nothing is
// touched; a name that answers to one folder is worked in.
TEST_F(EndToEnd, AFolderThatWineCannotTellFromAnotherFailsTheRun) {
    write("src/page", page_lower);
    write("here/a.htm", page_lower);
    const std::wstring folders = L"$(printf 'd\\351') $(printf 'd\\350') $(printf 'e\\351') Site site";
    // (A command that run_unix runs must not exit: its status is written after it.)
    if (!run_unix(root, L"ok=0; for d in " + folders + L" $(printf 'd\\351')/sub $(printf 'd\\350')/sub; do "
                        L"mkdir $d && cp src/page $d/a.htm || ok=1; done; test $ok = 0")) {
        GTEST_SKIP() << "needs Wine on a Linux folder";
    }
    const std::string listed_twice =
        "the name \"d\xef\xbf\xbd\" on its way is listed more than once in its folder, and which one is meant cannot "
        "be told";
    struct Case {
        std::string arg;
        std::string error;
    } cases[] = {
        {"d\xef\xbf\xbd", "pagefix: d\xef\xbf\xbd: cannot enter the folder: " + listed_twice},
        {"d\xef\xbf\xbd\\sub", "pagefix: d\xef\xbf\xbd\\sub: cannot enter the folder: " + listed_twice},
        {"SITE", "pagefix: SITE: cannot enter the folder: the name \"SITE\" on its way answers to several names that "
                 "differ only in letter case; give it as it is written"},
    };
    for (const Case& c : cases) {
        ToolResult result = run_with({c.arg});
        EXPECT_EQ(result.status, 1) << c.arg;
        EXPECT_EQ(result.err, lines({c.error}));
        EXPECT_EQ(result.out, "") << c.arg;
    }
    ShellRun started_there = run_from_shell(path("here"), L"", L"cd ../$(printf 'd\\351') && ");
    if (!started_there.started) GTEST_SKIP() << "needs Wine, and the tool started from a Unix shell";
    EXPECT_EQ(started_there.status, 1);
    EXPECT_EQ(started_there.err, "pagefix: cannot read the current directory: " + listed_twice + "\r\n");
    EXPECT_TRUE(run_unix(root, L"ok=0; for d in " + folders + L" $(printf 'd\\351')/sub $(printf 'd\\350')/sub; do "
                               L"cmp -s $d/a.htm src/page || ok=1; done; test $ok = 0"))
        << "every page is as it was";
    ToolResult one = run_with({"e\xef\xbf\xbd"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(run_with({"site"}).status, 0);
    EXPECT_TRUE(run_unix(root, L"cmp -s $(printf 'e\\351')/a.htm site/a.htm && ! cmp -s site/a.htm src/page && "
                               L"cmp -s Site/a.htm src/page"))
        << "the folders named once, and only they, are rewritten";
    run_unix(root, L"rm -rf " + folders);
}

}  // namespace
