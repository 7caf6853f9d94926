// What only the Windows program shows: its names, attributes, rights,
// sharing, links and streams, and what the program tells Windows about
// itself. Under Wine the scratch folder is a Unix folder; what Wine cannot
// make from inside (a Unix link, two names differing in letter case) is
// made by a Unix command that Wine starts.
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "end_to_end.h"

namespace {

// A name as Windows takes it as it is: con.htm is then a file.
std::wstring verbatim(const fs::path& path) { return L"\\\\?\\" + fs::path(path).make_preferred().wstring(); }

void write_verbatim(const fs::path& path, const std::string& bytes) {
    HANDLE file = CreateFileW(verbatim(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

std::string read_verbatim(const fs::path& path) {
    HANDLE file = CreateFileW(verbatim(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return "(cannot open)";
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
    CloseHandle(file);
    return bytes;
}

// Removes a folder and all it holds by names as they are (`both.`, `con`),
// which the fixture's own removal would read otherwise.
void remove_verbatim(const fs::path& folder) {
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((verbatim(folder) + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                remove_verbatim(folder / name);
            } else {
                SetFileAttributesW(verbatim(folder / name).c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(verbatim(folder / name).c_str());
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    RemoveDirectoryW(verbatim(folder).c_str());
}

BY_HANDLE_FILE_INFORMATION file_info(const fs::path& path) {
    BY_HANDLE_FILE_INFORMATION info{};
    HANDLE file = CreateFileW(path.wstring().c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    return info;
}

// Two names lead to one file.
bool same_file(const fs::path& a, const fs::path& b) {
    BY_HANDLE_FILE_INFORMATION x = file_info(a), y = file_info(b);
    return x.nFileIndexLow == y.nFileIndexLow && x.nFileIndexHigh == y.nFileIndexHigh &&
           x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && (x.nFileIndexLow | x.nFileIndexHigh) != 0;
}

// A symbolic link made the Windows way where the system lets this process,
// else a Unix link under Wine (whose CreateSymbolicLinkW makes nothing).
bool make_link(const fs::path& folder, const std::string& target, const std::string& link) {
    constexpr DWORD unprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    fs::path windows_target = fs::u8path(target).make_preferred();
    if (CreateSymbolicLinkW((folder / link).wstring().c_str(), windows_target.wstring().c_str(), unprivileged) &&
        fs::exists(folder / link)) {
        return true;
    }
    return run_unix(folder, L"ln -s " + fs::u8path(target).wstring() + L" " + fs::u8path(link).wstring()) &&
           fs::exists(folder / link);
}

void set_rights(const fs::path& path, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr));
    BOOL set = SetFileSecurityW(path.wstring().c_str(), DACL_SECURITY_INFORMATION, descriptor);
    LocalFree(descriptor);
    ASSERT_TRUE(set) << GetLastError();
}

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : split_lines(text)) {
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
}

TEST_F(EndToEnd, ANameOutsideTheAnsiCodePageIsHandled) {
    const std::string name = u8"страница-\u00df-\u4e2d.htm";
    write(name, page_lower);
    ToolResult result = run();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, lines({processing(name)})) << "redirected output is UTF-8";
    EXPECT_EQ(snapshot(), (Snapshot{{name, fixed_lower}}));
}

// Windows' search matches a page by its long name or by its 8.3 short
// name, which keeps the first three letters of the last ending: where the
// volume has short names (Wine gives every long name one), `*.htm` also
// matches .html, .htmx, .htm~ and .htm_old. A leading dot hides nothing.
TEST_F(EndToEnd, PagesAreWhatTheSearchForHtmReturns) {
    const std::vector<std::string> by_long_name = {"a.htm", "B.HTM", ".dot.htm"};
    const std::vector<std::string> by_short_name = {"a.html", "b.htmx", "c.htm~", "e.htm_old"};
    const std::vector<std::string> never = {"f.htm.bak", "g.ht", "htm", "h.txt"};
    for (const auto* group : {&by_long_name, &by_short_name, &never}) {
        for (const std::string& name : *group) write(name, "ILBRK");
    }
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(path("a.html").wstring().c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    FindClose(search);
    bool short_names = found.cAlternateFileName[0] != L'\0';
    std::vector<std::string> pages = by_long_name;
    if (short_names) pages.insert(pages.end(), by_short_name.begin(), by_short_name.end());
    ToolResult result = run();
    EXPECT_EQ(result.status, 0);
    std::vector<std::string> announced;
    for (const std::string& name : pages) announced.push_back(processing(name));
    expect_lines(result.out, announced);
    Snapshot after = snapshot();
    for (const std::string& name : pages) EXPECT_EQ(after[name], "<br> ") << name;
    for (const std::string& name : never) EXPECT_EQ(after[name], "ILBRK") << name;
    if (!short_names) {
        for (const std::string& name : by_short_name) EXPECT_EQ(after[name], "ILBRK") << name;
    }
}

// Under Wine on a Unix folder both names exist side by side; each page
// must be replaced under its own name and no other.
TEST_F(EndToEnd, PagesDifferingOnlyInLetterCaseAreEachRewritten) {
    write("one", page_upper);
    write("two", page_lower);
    if (!run_unix(root, L"mv one A.htm && mv two a.htm")) GTEST_SKIP() << "needs Wine on a case-sensitive folder";
    ToolResult result = run();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    expect_lines(result.out, {processing("A.htm"), processing("a.htm")});
    EXPECT_EQ(snapshot(), (Snapshot{{"A.htm", fixed_upper}, {"a.htm", fixed_lower}}));
}

FILETIME creation_time(const fs::path& path) {
    FILETIME created{}, accessed{}, written{};
    HANDLE file = CreateFileW(path.wstring().c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    GetFileTime(file, &created, &accessed, &written);
    CloseHandle(file);
    return created;
}

bool set_creation_time(const fs::path& path, const FILETIME& created) {
    HANDLE file = CreateFileW(path.wstring().c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    bool set = SetFileTime(file, &created, nullptr, nullptr);
    CloseHandle(file);
    return set;
}

bool operator==(const FILETIME& a, const FILETIME& b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// The new file of a page is made hidden and private; it must end with the
// page's own attributes and creation time. The archive attribute is set,
// as by any write, so that a backup takes the new content.
TEST_F(EndToEnd, APageKeepsItsAttributesAndCreationTime) {
    const std::vector<std::pair<std::string, DWORD>> pages = {
        {"plain.htm", FILE_ATTRIBUTE_NORMAL},
        {"hidden.htm", FILE_ATTRIBUTE_HIDDEN},
        {"system.htm", FILE_ATTRIBUTE_SYSTEM},
        {"both.htm", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED}};
    const FILETIME created{0x5a3c0000, 0x01c08d62};  // early 2001
    constexpr DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    std::map<std::string, DWORD> before;
    bool times_kept_here = true;
    for (const auto& [name, attributes] : pages) {
        write(name, page_lower);
        ASSERT_TRUE(SetFileAttributesW(path(name).wstring().c_str(), attributes));
        ASSERT_TRUE(set_creation_time(path(name), created));
        before[name] = GetFileAttributesW(path(name).wstring().c_str());
        ASSERT_EQ(before[name] & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
                  attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))
            << name << ": the file system does not keep these attributes";
        times_kept_here = times_kept_here && creation_time(path(name)) == created;
    }
    ToolResult result = run();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    for (const auto& [name, attributes] : pages) {
        DWORD after = GetFileAttributesW(path(name).wstring().c_str());
        EXPECT_EQ(after & kept, before[name] & kept) << name;
        EXPECT_TRUE(after & FILE_ATTRIBUTE_ARCHIVE) << name;
        if (times_kept_here) {
            EXPECT_TRUE(creation_time(path(name)) == created) << name;
        }
    }
    if (!times_kept_here) {
        std::printf("note: this file system keeps no creation time (Wine shows the last write); not checked\n");
    }
    EXPECT_EQ(snapshot(), (Snapshot{{"plain.htm", fixed_lower}, {"hidden.htm", fixed_lower},
                                    {"system.htm", fixed_lower}, {"both.htm", fixed_lower}}));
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

// A page is refused exactly where opening it for writing would be: rights
// without write access (Wine turns them into the Unix mode 0444), or
// another program that holds it open and shares no writing.
TEST_F(EndToEnd, APageThatCannotBeOpenedForWritingIsRefusedAndKept) {
    write("a.htm", page_lower);
    write("rights.htm", page_upper);
    write("held.htm", page_upper);
    set_rights(path("rights.htm"), L"D:P(A;;FR;;;WD)");
    HANDLE held = CreateFileW(path("held.htm").wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ToolResult result = run();
    CloseHandle(held);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(lines_starting(result.err, "pagefix: rights.htm: not writable: ").size(), 1u) << result.err;
    EXPECT_EQ(lines_starting(result.err, "pagefix: held.htm: not writable: ").size(), 1u) << result.err;
    EXPECT_EQ(split_lines(result.err).size(), 2u) << result.err;
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower}, {"held.htm", page_upper}, {"rights.htm", page_upper}}));
    set_rights(path("rights.htm"), L"D:P(A;;FA;;;WD)");
}

// Another program holds the page open, sharing reading and writing but
// not its deletion, so the replacement is refused, retried and finally
// given up; the page stays whole and nothing else is left.
TEST_F(EndToEnd, APageThatCannotBeReplacedIsKeptWhole) {
    write("a.htm", page_lower);
    write("held.htm", page_upper);
    HANDLE held = CreateFileW(path("held.htm").wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ToolResult result = run();
    CloseHandle(held);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("pagefix: held.htm: cannot replace: ", 0), 0u) << result.err;
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower}, {"held.htm", page_upper}}));
}

// Someone changes the page (here its attributes, which others may change
// while the run reads it) once its new file is being written: the page is
// left as it is. A run that replaced the page before the change landed is
// tried again; one that always replaced it after a change is a failure.
TEST_F(EndToEnd, APageChangedWhileBeingRewrittenIsLeftAsItIs) {
    const std::string page = page_lower + std::string(std::size_t(48) << 20, 'x');
    int overwritten = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        write("big.htm", page);
        ASSERT_TRUE(SetFileAttributesW(path("big.htm").wstring().c_str(), FILE_ATTRIBUTE_NORMAL));
        std::atomic<bool> done{false}, changed{false};
        std::thread someone([&] {
            while (!done && !temporary_file_in(root)) std::this_thread::yield();
            if (!done) changed = SetFileAttributesW(path("big.htm").wstring().c_str(), FILE_ATTRIBUTE_HIDDEN);
        });
        ToolResult result = run();
        done = true;
        someone.join();
        if (!changed) continue;
        if (result.status == 0) {
            ++overwritten;
            continue;
        }
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, lines({"pagefix: big.htm: changed while being rewritten; left as it is"}));
        EXPECT_EQ(snapshot(), (Snapshot{{"big.htm", page}})) << "the page is whole and no file is left";
        return;
    }
    ASSERT_EQ(overwritten, 0) << "a page changed while its new file was written was replaced anyway";
    GTEST_SKIP() << "every run was quicker than the change";
}

// The link stays a link and its file keeps its name: the one file that
// two names lead to after the run shows it. A link to another page of the
// folder is rewritten once, under whichever name comes first.
TEST_F(EndToEnd, APageThatIsALinkStaysALinkAndItsTargetIsRewritten) {
    write("site/a.htm", page_lower);
    write("shared/real.htm", page_upper);
    // Removed while they lead somewhere, since Wine cannot remove a link
    // that leads nowhere; and from the Unix side, since Wine's DeleteFileW
    // removes the file a link leads to.
    struct Cleanup {
        fs::path site;
        ~Cleanup() {
            if (!under_wine()) {
                for (const wchar_t* link : {L"l.htm", L"m.htm"}) DeleteFileW((site / link).wstring().c_str());
            } else if (!run_unix(site, L"rm -f l.htm m.htm")) {
                run_unix(site, L"rm -f l.htm m.htm");
            }
        }
    } cleanup{path("site")};
    if (!make_link(path("site"), "../shared/real.htm", "l.htm") || !make_link(path("site"), "a.htm", "m.htm")) {
        GTEST_SKIP() << "this system lets the test make no link";
    }
    ASSERT_TRUE(same_file(path("site/l.htm"), path("shared/real.htm")));
    ToolResult result = run_tool(path("site"));
    EXPECT_EQ(result.status, 0);
    expect_lines(result.out, {processing("a.htm"), processing("l.htm"), processing("m.htm")});
    std::vector<std::string> notes = lines_starting(result.err, "pagefix: warning: ");
    ASSERT_EQ(notes.size(), 1u) << result.err;
    EXPECT_TRUE(notes[0] == "pagefix: warning: m.htm: already rewritten in this run through a.htm; left as it is" ||
                notes[0] == "pagefix: warning: a.htm: already rewritten in this run through m.htm; left as it is")
        << notes[0];
    EXPECT_EQ(result.err, lines(notes));
    EXPECT_TRUE(same_file(path("site/l.htm"), path("shared/real.htm"))) << "l.htm leads to real.htm";
    EXPECT_TRUE(same_file(path("site/m.htm"), path("site/a.htm"))) << "m.htm leads to a.htm";
    EXPECT_EQ(snapshot(), (Snapshot{{"site", "folder"}, {"site/a.htm", fixed_lower}, {"site/l.htm", fixed_upper},
                                    {"site/m.htm", fixed_lower}, {"shared", "folder"},
                                    {"shared/real.htm", fixed_upper}}));
}

// Names that the Windows API takes for devices, unless a name is given as
// it is (\\?\); the test makes and removes them that way too.
TEST_F(EndToEnd, PagesNamedLikeDevicesAreRewritten) {
    const std::vector<std::string> names = {"con.htm", "nul.htm", "aux.htm", "prn.htm", "com1.htm", "lpt1.htm"};
    struct Cleanup {
        const fs::path& root;
        const std::vector<std::string>& names;
        ~Cleanup() {
            for (const std::string& name : names) DeleteFileW(verbatim(root / name).c_str());
        }
    } cleanup{root, names};
    std::vector<std::string> announced;
    for (const std::string& name : names) {
        write_verbatim(path(name), page_lower);
        announced.push_back(processing(name));
    }
    ToolResult result = run();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    expect_lines(result.out, announced);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(root)) left.insert(entry.path().filename().u8string());
    EXPECT_EQ(left, std::set<std::string>(names.begin(), names.end()));
    for (const std::string& name : names) EXPECT_EQ(read_verbatim(path(name)), fixed_lower) << name;
}

// Windows' path rules read a name that a separator follows without its
// trailing dot, the last name without its trailing dots and spaces, and a
// device's name as the device; a path that begins with \\?\ is taken as it
// is. An argument reaches the very folder it names or fails the run,
// whichever folder answers to what Windows reads, and the current folder is
// never the one rewritten. Every folder holds a page.
TEST_F(EndToEnd, AFolderArgumentReachesTheFolderItNamesOrNone) {
    const std::vector<std::string> folders = {"here", "both.", "both", "only.", "sp ", "sp", "x.", "x./site", "x",
                                              "x/site", "con", "nul", "prn", "lpt1", "conin$", "CON.x"};
    struct Cleanup {
        std::vector<fs::path> made;
        ~Cleanup() {
            for (const fs::path& folder : made) remove_verbatim(folder);
        }
    } cleanup;
    for (const std::string& folder : folders) {
        ASSERT_TRUE(CreateDirectoryW(verbatim(path(folder)).c_str(), nullptr)) << folder << ": " << GetLastError();
        if (folder.find('/') == std::string::npos) cleanup.made.push_back(path(folder));
    }
    if (same_file(verbatim(path("both.")), verbatim(path("both")))) {
        GTEST_SKIP() << "this file system keeps no folder both. beside both";
    }
    const std::string full = fs::path(verbatim(root)).u8string();
    const struct Case {
        std::string typed;   // the command line's text for the argument
        std::string given;   // the argument as the program receives it
        const char* folder;  // the one folder rewritten; nullptr: none, the folder cannot be entered
    } cases[] = {
        {"..\\both.", "..\\both.", nullptr},
        {"\"..\\sp \"", "..\\sp ", nullptr},
        {full + "\\both.", full + "\\both.", "both."},
        {"..\\only.\\", "..\\only.\\", nullptr},
        {"../only./", "../only./", nullptr},
        {full + "\\only.", full + "\\only.", "only."},
        {"..\\x.\\site", "..\\x.\\site", nullptr},
        {"..\\con", "..\\con", nullptr},
        {"..\\nul", "..\\nul", nullptr},
        {"..\\prn", "..\\prn", nullptr},
        {"..\\lpt1", "..\\lpt1", nullptr},
        {"..\\conin$", "..\\conin$", nullptr},
        {"..\\CON.x", "..\\CON.x", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        for (const std::string& folder : folders) write_verbatim(path(folder) / "p.htm", page_lower);
        ToolOptions options;
        options.args = {c.typed};
        ToolResult result = run_tool(path("here"), options);
        if (c.folder != nullptr) {
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.out, lines({processing("p.htm")}));
        } else {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err.rfind("pagefix: " + c.given + ": cannot enter the folder: ", 0), 0u) << result.err;
            EXPECT_EQ(split_lines(result.err).size(), 1u) << result.err;
            EXPECT_EQ(result.out, "");
        }
        for (const std::string& folder : folders) {
            bool named = c.folder != nullptr && folder == c.folder;
            EXPECT_EQ(read_verbatim(path(folder) / "p.htm"), named ? fixed_lower : page_lower) << folder;
        }
    }
}

// A run ended outright (TerminateProcess, taskkill /f, a crash; under Wine
// kill -9 too) leaves its hidden new file. The next run removes it and says
// nothing; a file that a running run holds (open, shared with nobody) is
// kept without a word; one that cannot be removed for another reason (here
// it is read-only) is named.
TEST_F(EndToEnd, TheLeftoversOfEndedRunsAreRemovedAndARunningRunsKept) {
    const std::string ended = ".pagefix-abcdefgh2345.tmp", running = ".pagefix-bcdefgh23456.tmp",
                      read_only = ".pagefix-cdefgh234567.tmp";
    write("a.htm", page_lower);
    for (const std::string& name : {ended, running, read_only}) {
        write(name, "left");
        ASSERT_TRUE(SetFileAttributesW(path(name).wstring().c_str(), FILE_ATTRIBUTE_HIDDEN));
    }
    ASSERT_TRUE(SetFileAttributesW(path(read_only).wstring().c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
    HANDLE held = CreateFileW(path(running).wstring().c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ToolResult result = run();
    CloseHandle(held);
    SetFileAttributesW(path(read_only).wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(result.status, 0);
    const std::string note = "pagefix: warning: " + read_only + ": left by an earlier run that ended early, and cannot be removed: ";
    EXPECT_EQ(result.err.rfind(note, 0), 0u) << result.err;
    EXPECT_EQ(split_lines(result.err).size(), 1u) << result.err;
    EXPECT_EQ(result.out, lines({processing("a.htm")}));
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower}, {running, "left"}, {read_only, "left"}}));
}

// A running run's new file is held open, shared with nobody, so that a run
// started meanwhile in the same folder is refused its removal as in use.
TEST_F(EndToEnd, ARunningRunsNewFileCannotBeRemovedByAnother) {
    const std::string page = page_lower + std::string(std::size_t(48) << 20, 'x');
    for (int attempt = 0; attempt < 5; ++attempt) {
        write("big.htm", page);
        std::atomic<bool> done{false};
        DWORD refusal = ERROR_FILE_NOT_FOUND;
        std::thread other([&] {
            while (!done && !temporary_file_in(root)) std::this_thread::yield();
            WIN32_FIND_DATAW found{};
            HANDLE search = FindFirstFileW((root / ".pagefix-*").wstring().c_str(), &found);
            if (search == INVALID_HANDLE_VALUE) return;
            FindClose(search);
            // The open that a later run's removal makes.
            HANDLE file = CreateFileW((root / found.cFileName).wstring().c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            refusal = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
            if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        });
        ToolResult result = run();
        done = true;
        other.join();
        ASSERT_EQ(result.status, 0) << result.err;
        if (refusal == ERROR_FILE_NOT_FOUND) continue;  // the run was quicker than the open
        EXPECT_EQ(refusal, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        return;
    }
    GTEST_SKIP() << "every run was quicker than the open of its new file";
}

// `pagefix | more`, and more quits: the first write that finds the reader
// gone stops the run after the page in hand, as SIGPIPE does on Linux.
// Long names fill the 64 KiB output buffer after some 250 pages, so that
// first write comes in the middle of the run.
TEST_F(EndToEnd, AClosedOutputPipeStopsTheRunBetweenPages) {
    const int count = 300;
    for (int i = 0; i < count; ++i) write(std::string(230, 'p') + std::to_string(1000 + i) + ".htm", page_lower);
    ToolOptions options;
    options.output_reader_gone = true;
    ToolResult result = run(options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(lines_starting(result.err, "pagefix: standard output: ").size(), 1u) << result.err;
    EXPECT_EQ(split_lines(result.err).size(), 1u) << result.err;
    Snapshot after = snapshot();
    EXPECT_EQ(after.size(), static_cast<std::size_t>(count)) << "no file but the pages";
    std::size_t rewritten = 0;
    for (const auto& [name, bytes] : after) {
        EXPECT_TRUE(bytes == page_lower || bytes == fixed_lower) << name;
        rewritten += bytes == fixed_lower;
    }
    EXPECT_GT(rewritten, 0u);
    EXPECT_LT(rewritten, static_cast<std::size_t>(count));
}

std::wstring binary_path() {
    std::string path = PAGEFIX_BINARY;
    if (!path.empty() && path[0] == '/') path = "Z:" + path;
    return fs::u8path(path).make_preferred().wstring();
}

std::string resource(HMODULE program, LPCWSTR type, WORD id) {
    HRSRC found = FindResourceW(program, MAKEINTRESOURCEW(id), type);
    HGLOBAL loaded = found ? LoadResource(program, found) : nullptr;
    const char* bytes = loaded ? static_cast<const char*>(LockResource(loaded)) : nullptr;
    return bytes ? std::string(bytes, SizeofResource(program, found)) : std::string();
}

// Windows 7 is the oldest system with every call the program makes: an
// older one must refuse it by its header. The manifest lets it take long
// paths; the version resource says the one version number.
TEST(WindowsProgram, DeclaresItsWindowsVersionsAndItsVersion) {
    std::ifstream in(fs::path(binary_path()), std::ios::binary);
    std::string image{std::istreambuf_iterator<char>(in), {}};
    ASSERT_GT(image.size(), sizeof(IMAGE_DOS_HEADER));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image.data() + dos->e_lfanew);
    EXPECT_EQ(nt->OptionalHeader.MajorSubsystemVersion, 6);
    EXPECT_EQ(nt->OptionalHeader.MinorSubsystemVersion, 1);

    HMODULE program = LoadLibraryExW(binary_path().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(program, nullptr);
    std::string manifest = resource(program, RT_MANIFEST, 1);
    std::string version = resource(program, RT_VERSION, 1);
    FreeLibrary(program);
    EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true<"),
              std::string::npos) << manifest;
    for (const char* windows : {"35138b9a-5d96-4fbd-8e2d-a2440225f93a", "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a"}) {
        EXPECT_NE(manifest.find(windows), std::string::npos) << windows;
    }
    const DWORD signature = 0xFEEF04BD;
    std::size_t at = version.find(std::string(reinterpret_cast<const char*>(&signature), sizeof signature));
    ASSERT_NE(at, std::string::npos);
    VS_FIXEDFILEINFO fixed{};
    ASSERT_LE(at + sizeof fixed, version.size());
    std::copy_n(version.data() + at, sizeof fixed, reinterpret_cast<char*>(&fixed));
    std::string said = std::to_string(HIWORD(fixed.dwFileVersionMS)) + "." + std::to_string(LOWORD(fixed.dwFileVersionMS)) +
                       "." + std::to_string(HIWORD(fixed.dwFileVersionLS));
    EXPECT_EQ(said, PAGEFIX_VERSION);
    EXPECT_EQ(fixed.dwProductVersionMS, fixed.dwFileVersionMS);
    EXPECT_EQ(fixed.dwProductVersionLS, fixed.dwFileVersionLS);
    std::wstring text = fs::u8path(PAGEFIX_VERSION).wstring();
    EXPECT_NE(version.find(std::string(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * 2)),
              std::string::npos) << "the version as text";
}

}  // namespace
