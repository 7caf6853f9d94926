// The command line, end to end: a folder named on it, arguments that name
// no single folder (usage errors that touch nothing), help that reads where
// it is shown (a terminal, a console, a file), and arguments named as they
// were typed.
#include "command_line.h"
#include "end_to_end.h"

#include <fstream>
#include <iterator>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include "posix_setup.h"
#endif

namespace {

std::vector<std::string> help_lines() {
    std::vector<std::string> each;
    std::string help = pagefix::help_text(pagefix::this_platform);
    for (std::size_t at = 0, end; (end = help.find('\n', at)) != std::string::npos; at = end + 1) {
        each.push_back(help.substr(at, end - at));
    }
    return each;
}

// The entries of a snapshot under `folder`, named relative to it.
Snapshot inside(const Snapshot& all, const std::string& folder) {
    Snapshot part;
    for (const auto& [name, content] : all) {
        if (name.rfind(folder + "/", 0) == 0) part[name.substr(folder.size() + 1)] = content;
    }
    return part;
}

// The same lines; Windows lists a folder in its search's order, which may
// differ from one folder to another.
std::vector<std::string> comparable(const std::string& text) {
    std::vector<std::string> got = split_lines(text);
#ifdef _WIN32
    std::sort(got.begin(), got.end());
#endif
    return got;
}

// A link that leads back to itself: the system cannot tell what it is.
std::string make_link_loop(const fs::path& folder) {
#ifdef _WIN32
    constexpr DWORD unprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    std::error_code ignored;
    if ((CreateSymbolicLinkW((folder / "loop").wstring().c_str(), L"loop", SYMBOLIC_LINK_FLAG_DIRECTORY | unprivileged) &&
         fs::is_symlink(folder / "loop", ignored)) ||
        run_unix(folder, L"ln -s loop loop")) {
        return {};
    }
    return "this system lets the test make no link";
#else
    fs::create_directory_symlink("loop", folder / "loop");
    return {};
#endif
}

TEST_F(EndToEnd, AFolderNamedOnTheCommandLineIsWorkedInAsIfTheRunStartedThere) {
    const std::string site = u8"sit\u00e9-\u4e2d";  // in no single ANSI code page
    auto fill = [this](const std::string& folder) {
        write(folder + "/a.htm", page_lower);
        write(folder + "/b.htm", page_upper);
        write(folder + "/x.htm/inner.htm", "ILBRK");
        write(folder + "/notes.txt", "GTSS");
    };
    write("top.htm", page_upper);
    fill("there");
    ToolResult started_there = run_tool(path("there"));
    ASSERT_EQ(started_there.status, 1);
    ASSERT_EQ(started_there.err, lines({"pagefix: x.htm: Is a directory"}));
    const Snapshot expected = inside(snapshot(), "there");
    ASSERT_EQ(expected.at("a.htm"), fixed_lower);

    std::vector<std::string> forms{site, site + "/", path(site).u8string()};
#ifndef _WIN32
    fs::create_directory_symlink(fs::u8path(site), path("link"));
    forms.push_back("link");
#endif
    for (const std::string& form : forms) {
        fill(site);
        ToolResult result = run_with({form});
        EXPECT_EQ(result.status, started_there.status) << form;
        EXPECT_EQ(comparable(result.out), comparable(started_there.out)) << form;
        EXPECT_EQ(result.err, started_there.err) << form;
        Snapshot after = snapshot();
        EXPECT_EQ(inside(after, site), expected) << form;
        EXPECT_EQ(after["top.htm"], page_upper) << form << ": the current folder's page is left alone";
    }
    // After --, a folder may have an option's name.
    fill("-h");
    ToolResult named_like_help = run_with({"--", "-h"});
    EXPECT_EQ(named_like_help.status, started_there.status);
    EXPECT_EQ(inside(snapshot(), "-h"), expected);
}

// Every argument is a known option or a folder that exists: any other is a
// usage error, and a name that the system cannot tell about a failure. Either
// way nothing is listed or touched, and nothing goes to standard output: a
// mistyped or misread folder never becomes a run in the current folder.
TEST_F(EndToEnd, ArgumentsThatNameNoSingleFolderTouchNothing) {
    write("a.htm", page_lower);
    write("one/b.htm", page_lower);
    write("two/c.htm", page_lower);
    if (std::string why_not = make_link_loop(root); !why_not.empty()) GTEST_SKIP() << why_not;
    const Snapshot before = snapshot();
    const std::string nowhere = path("nope").u8string();
#ifdef _WIN32
    const std::string empty = "\"\"";  // the arguments are put on the command line as they are
#else
    const std::string empty;
#endif
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string error;  // the whole line, or its start when it ends in ": "
    };
    std::vector<Case> cases{
        {{"sitee"}, 2, "pagefix: sitee: no such folder"},
        {{nowhere}, 2, "pagefix: " + nowhere + ": no such folder"},
        {{"a.htm/site"}, 2, "pagefix: a.htm/site: no such folder"},
        {{"a.htm"}, 2, "pagefix: a.htm: not a folder; pagefix rewrites every page of a folder"},
        {{empty}, 2, "pagefix: an empty argument names no folder"},
        {{"--bogus"}, 2, "pagefix: unknown option --bogus"},
        {{"-help"}, 2, "pagefix: unknown option -help"},
        {{"-x", "loop"}, 2, "pagefix: unknown option -x"},
        {{"--", "--bogus"}, 2, "pagefix: --bogus: no such folder"},
        {{"one", "two"}, 2, "pagefix: more than one folder given (usage: pagefix [FOLDER]): one two"},
        {{"one", "b.htm", "two"}, 2, "pagefix: b.htm: no such folder"},
        {{"one", "loop"}, 2, "pagefix: more than one folder given (usage: pagefix [FOLDER]): one loop"},
        {{"loop"}, 1, "pagefix: loop: cannot enter the folder: "},
#ifdef _WIN32
        // What a Windows user types for an option; a batch file's
        // "..\my site\" arrives with its quote, and with what follows it.
        {{"/help"}, 2, "pagefix: unknown option /help"},
        {{"/h"}, 2, "pagefix: unknown option /h"},
        {{"\"..\\my site\\\""}, 2, "pagefix: ..\\my site\": no such folder"},
        {{"\"..\\my site\\\" ..\\two"}, 2, "pagefix: ..\\my site\" ..\\two: no such folder"},
        {{"\\\\server\\share\\site"}, 2, "pagefix: \\\\server\\share\\site: no such folder"},
        {{"\\\\.\\nul"}, 2, "pagefix: \\\\.\\nul: not a folder; pagefix rewrites every page of a folder"},
#endif
    };
    for (const Case& c : cases) {
        ToolResult result = run_with(c.args);
        std::string said;
        for (const std::string& arg : c.args) said += " [" + arg + "]";
        SCOPED_TRACE(said);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, "");
        std::vector<std::string> errors = split_lines(result.err);
        ASSERT_EQ(errors.size(), c.status == 2 ? 2u : 1u) << result.err;
        if (c.error.back() == ' ') {
            EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << errors[0];
            EXPECT_GT(errors[0].size(), c.error.size()) << "the system's reason follows";
        } else {
            EXPECT_EQ(errors[0], c.error);
        }
        if (c.status == 2) {
            EXPECT_EQ(errors[1], "Try 'pagefix --help'.");
        }
        EXPECT_EQ(result.err, lines(errors)) << "ended as the platform ends lines";
        EXPECT_EQ(snapshot(), before);
    }
}

#ifndef _WIN32

// A folder the runner may not enter, or one on a way the runner may not
// pass, is a failure: the run never falls back to the current folder.
TEST_F(EndToEnd, AFolderThatCannotBeEnteredIsAFailureNotTheCurrentFolder) {
    write("a.htm", page_lower);
    write("locked/site/b.htm", page_lower);
    write("closed/c.htm", page_lower);
    const Snapshot before = snapshot();
    ToolOptions options;
    options.child_setup = drop_permission_override;  // root meets the bits as their owner would
    for (const char* folder : {"locked/site", "closed"}) {
        fs::permissions(path("locked"), fs::perms::none);
        fs::permissions(path("closed"), fs::perms::owner_read | fs::perms::owner_write);
        options.args = {folder};
        ToolResult result = run(options);
        fs::permissions(path("locked"), fs::perms::owner_all);
        fs::permissions(path("closed"), fs::perms::owner_all);
        EXPECT_EQ(result.status, 1) << folder;
        EXPECT_EQ(result.out, "") << folder;
        EXPECT_EQ(result.err, lines({"pagefix: " + std::string(folder) + ": cannot enter the folder: Permission denied"}));
        EXPECT_EQ(snapshot(), before) << folder;
    }
}

// The help is the tool's own text: on a terminal it reads as it is, while
// names are still shown safely, a path's backslashes as they were typed.
TEST_F(EndToEnd, OnATerminalTheHelpReadsAndNamesAreShownSafely) {
    ToolOptions terminal;
    terminal.terminal = true;
    auto on_terminal = [](const std::vector<std::string>& each) {
        std::string text;
        for (const std::string& line : each) text += line + "\r\n";  // the terminal's own line ends
        return text;
    };
    for (const char* flag : {"--help", "-h"}) {
        terminal.args = {flag};
        ToolResult result = run(terminal);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, on_terminal(help_lines())) << flag;
    }
    terminal.args = {"--version"};
    EXPECT_EQ(run(terminal).out, on_terminal({"pagefix " PAGEFIX_VERSION}));
    terminal.args = {"C:\\sit\xc3\xa9/a\xe2\x80\xae" "b"};
    ToolResult result = run(terminal);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, on_terminal({"pagefix: C:\\sit\xc3\xa9/a\\xe2\\x80\\xae" "b: no such folder",
                                       "Try 'pagefix --help'."}));
}

#else

fs::path windows_path(std::string path) {
    if (!path.empty() && path[0] == '/') path = "Z:" + path;  // a Unix path when cross-built
    return fs::u8path(path).make_preferred();
}

std::wstring quoted(const std::wstring& arg) {
    return arg.find(L' ') == std::wstring::npos ? arg : L"\"" + arg + L"\"";
}

struct ConsoleRun {
    int status = -1;
    std::vector<std::string> rows;  // what the console shows, trailing blanks cut
};

// Runs the tool in `folder` on a console of its own, which has no window,
// and reads back what the console shows.
ConsoleRun run_on_console(const fs::path& folder, const std::vector<std::string>& args) {
    fs::path shown = fs::temp_directory_path() / ("pagefix-console-" + std::to_string(GetCurrentProcessId()));
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileW(shown.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create the console's capture file");
    std::wstring command =
        quoted(windows_path(CONSOLE_HOST).wstring()) + L" " + quoted(windows_path(PAGEFIX_BINARY).wstring());
    for (const std::string& arg : args) command += L" " + quoted(fs::u8path(arg).wstring());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = out;
    PROCESS_INFORMATION process{};
    BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                  folder.wstring().c_str(), &startup, &process);
    CloseHandle(out);
    if (!started) throw std::runtime_error("cannot start the console host");
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    std::ifstream in(shown, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    in.close();
    std::error_code ignored;
    fs::remove(shown, ignored);
    if (code == 250) throw std::runtime_error(text);  // the host itself failed
    ConsoleRun run;
    run.status = static_cast<int>(code);
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        run.rows.push_back(text.substr(at, end - at));
    }
    return run;
}

// The help and version are the tool's own words: never escaped on a
// console, every line ended in CR LF when redirected; /? and -? are help.
TEST_F(EndToEnd, TheHelpReadsOnAConsoleAndRedirected) {
    write("a.htm", page_lower);
    for (const char* flag : {"--help", "-h", "/?", "-?"}) {
        ToolResult redirected = run_with({flag});
        EXPECT_EQ(redirected.status, 0) << flag;
        EXPECT_EQ(redirected.out, lines(help_lines())) << flag;
        ConsoleRun console = run_on_console(root, {flag});
        EXPECT_EQ(console.status, 0) << flag;
        EXPECT_EQ(console.rows, help_lines()) << flag;
    }
    EXPECT_EQ(run_with({"--version"}).out, lines({"pagefix " PAGEFIX_VERSION}));
    EXPECT_EQ(run_on_console(root, {"--version"}).rows, std::vector<std::string>{"pagefix " PAGEFIX_VERSION});
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", page_lower}}));
}

// Arguments come as UTF-16, whatever the ANSI code page, and a path's
// backslashes are shown as they were typed.
TEST_F(EndToEnd, ArgumentsAreNamedAsTyped) {
    const std::vector<std::string> said{u8"pagefix: C:\\sit\u00e9\\\u4e2d\u6587: no such folder",
                                        "Try 'pagefix --help'."};
    const std::vector<std::string> args{u8"C:\\sit\u00e9\\\u4e2d\u6587"};
    ToolResult redirected = run_with(args);
    EXPECT_EQ(redirected.status, 2);
    EXPECT_EQ(redirected.err, lines(said));
    ConsoleRun console = run_on_console(root, args);
    EXPECT_EQ(console.status, 2);
    EXPECT_EQ(console.rows, said);
}

#endif

}  // namespace
