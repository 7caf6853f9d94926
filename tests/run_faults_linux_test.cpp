// What a run must get right over time on Linux: files that come and go
// while it runs, memory and room on disk that run out, what killed runs leave, the cost of
// many hard links and the calls a plain page costs.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <optional>

#include "child_process_posix.h"
#include "end_to_end.h"
#include "posix_setup.h"
#include "traced_run_linux.h"

namespace {

// How long a case waits for the state it acts on while the run is held.
constexpr std::chrono::seconds settle_limit(10);

// A file that this run replaced is deleted while the run goes on, and its
// inode number goes to a new page written by temporary file and rename.
// That page is another file, and must be rewritten like any other. On ext2
// and ext4 a freed inode number is given out again at once; the run is held
// at a link it follows between the two pages, and each page commits on its
// own (a low descriptor limit makes batches of one). With times in
// nanoseconds, the later change time tells the new page apart; with whole
// seconds (ext2's 128-byte inodes), a page of the same size made within the
// second of the commit is told apart by the inode's generation alone. Such a
// round counts only where the second held; it is tried a few times.
TEST_F(EndToEnd, APageThatGotAReusedInodeNumberIsStillRewritten) {
    if (strace_program().empty()) GTEST_SKIP() << "needs strace to hold the run between two pages";
    struct Case {
        const char* why;
        const char* make;
        bool same_size_and_second;
    } cases[] = {
        {"times in nanoseconds, another size", "mkfs.ext4 -q -F -N 128", false},
        {"whole-second times, the same size and second", "mkfs.ext2 -q -F -I 128 -N 128", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ScratchMount disk(root, c.make);
        if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
        const fs::path site = disk.at();
        std::string z_page = "<title>z</title></head>ILBRK";
        if (c.same_size_and_second) z_page.resize(fixed_lower.size(), ' ');
        const std::string z_fixed = "<title>z</title>" + block + "</head><br> " + z_page.substr(28);
        bool counted = false;
        for (int round = 0; round < 5 && !counted; ++round) {
            for (const auto& entry : fs::directory_iterator(site)) fs::remove_all(entry.path());
            std::ofstream(site / "a.htm", std::ios::binary) << page_lower;
            std::ofstream(site / "t.txt", std::ios::binary) << page_upper;
            fs::create_symlink("t.txt", site / "l.htm");
            std::ofstream(site / "z.htm", std::ios::binary) << "old z";
            std::string reused;
            struct stat written {}, made {};
            TracedRun held_run;
            held_run.child_setup = descriptor_limit(20);
            held_run.hold = {"readlinkat"};
            held_run.while_held = [&](int tool) {
                if (!wait_until([&] { return bytes_of(site / "a.htm") == fixed_lower; }, settle_limit)) return;
                if (stat((site / "a.htm").c_str(), &written) != 0) return;
                if (!wait_until([&] { return !holds_file(tool, written); }, settle_limit)) return;
                fs::remove(site / "a.htm");
                // The new page takes the lowest free inode number; the numbers
                // below it are taken by files kept aside until it gets the one
                // freed.
                std::vector<fs::path> aside;
                for (int i = 0; i < 100 && reused.empty(); ++i) {
                    fs::path temp = site / ("gen-" + std::to_string(i));
                    std::ofstream(temp, std::ios::binary) << z_page;
                    struct stat st {};
                    stat(temp.c_str(), &st);
                    if (st.st_ino == written.st_ino) {
                        fs::rename(temp, site / "z.htm");
                        stat((site / "z.htm").c_str(), &made);
                        reused = "z.htm";
                    } else {
                        aside.push_back(temp);
                    }
                }
                for (const fs::path& temp : aside) fs::remove(temp);
            };
            // The commit and the new page in one second, where the machine
            // is quick enough.
            if (c.same_size_and_second) wait_for_a_new_second();
            TracedResult result = run_traced(site, held_run);
            ASSERT_EQ(reused, "z.htm") << "the inode number was not given out again";
            counted = !c.same_size_and_second || (made.st_ctim.tv_sec == written.st_ctim.tv_sec &&
                                                  made.st_ctim.tv_nsec == 0 && made.st_size == written.st_size);
            if (!counted) continue;
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(bytes_of(site / "t.txt"), fixed_upper);
            EXPECT_EQ(bytes_of(site / "z.htm"), z_fixed);
        }
        if (!counted) GTEST_SKIP() << "the machine never made the new page within the second of the commit";
    }
}

// Memory that runs out fails the page in hand, or ends the run with one
// line; either way no page is lost or half written, and no temporary file
// stays. A small page needs a small buffer. Address-space limits spread
// over what the run needs, with the kernel's own refusals (large buffers
// are mapped, not taken from the heap); which end each limit meets drifts
// from build to build, so the ends themselves are each met by the sweep
// over allocations above.
TEST_F(EndToEnd, RunningOutOfMemoryLosesNoPageAndLeavesNoTemporaryFile) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";
#endif
    const int count = 2000;
    const std::string page = "<title>x</title></head>ILBRK" + std::string(100, '0');
    const std::string fixed = "<title>x</title>" + block + "</head><br> " + std::string(100, '0');
    for (rlim_t kib : {6250, 7125, 7875, 32000}) {
        SCOPED_TRACE(std::to_string(kib) + " KiB of address space");
        fs::path folder = root / std::to_string(kib);
        fs::create_directories(folder);
        for (int i = 0; i < count; ++i) {
            std::ofstream(folder / ("p" + std::to_string(10000 + i) + ".htm"), std::ios::binary) << page;
        }
        ToolOptions limited;
        limited.child_setup = [kib] {
            rlimit limit{kib << 10, kib << 10};
            setrlimit(RLIMIT_AS, &limit);
        };
        ToolResult result = run_tool(folder, limited);
        EXPECT_EQ(result.signal, 0) << result.err.substr(0, 300);
        EXPECT_TRUE(temporary_files_in(folder).empty()) << temporary_files_in(folder).size() << " left";
        std::size_t rewritten = 0;
        for (const auto& entry : fs::directory_iterator(folder)) {
            std::string bytes = bytes_of(entry.path());
            EXPECT_TRUE(bytes == page || bytes == fixed) << entry.path().filename();
            rewritten += bytes == fixed;
        }
        if (result.status == 0) {
            EXPECT_EQ(rewritten, static_cast<std::size_t>(count));
        }
        if (kib >= 32000) {
            EXPECT_EQ(result.status, 0) << result.err.substr(0, 300);
            EXPECT_EQ(result.err, "");
        }
        fs::remove_all(folder);
    }
}

// Memory may run out at any allocation of a run: the page in hand fails and
// the run goes on, or the run ends with one line, as the error unwinds or,
// where it cannot be raised or may not leave, through std::terminate's
// handler. Whichever, no page is lost or half written and no new file stays.
// A preloaded allocator fails each allocation of the run in turn: that one
// alone; that one with every later one; and those where not even the error
// could be raised (the emergency memory for it never given). The
// sweep must meet each end, a run ended amid its commit among them, so that
// it says so where a build stops reaching one.
TEST_F(EndToEnd, MemoryRunningOutAtAnyAllocationLosesNoPage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator cannot be replaced by a preloaded one";
#endif
    const int count = 3;
    const fs::path log = root.string() + ".allocations";  // outside the folder, whose every file is checked
    const std::string gone = "pagefix: not enough memory to go on; the pages not yet rewritten are left as they are";
    std::map<std::string, int> ends;
    std::size_t runs = 0;
    enum Way { one_alone, every_later_one, without_the_errors_memory };
    for (Way way : {one_alone, every_later_one, without_the_errors_memory}) {
        SCOPED_TRACE(way == one_alone         ? "one allocation fails"
                     : way == every_later_one ? "every allocation from the failing one on fails"
                                              : "every allocation from the failing one on fails, and the error "
                                                "cannot be raised");
        // The first allocation is the error's memory.
        for (unsigned long failing = way == without_the_errors_memory ? 2 : 1;; ++failing, ++runs) {
            SCOPED_TRACE("allocation " + std::to_string(failing) + " fails");
            for (const auto& entry : fs::directory_iterator(root)) fs::remove(entry.path());
            for (int i = 0; i < count; ++i) write("p" + std::to_string(i) + ".htm", "ILBRK");
            fs::remove(log);
            ToolOptions options;
            options.child_setup = [&] {
                setenv("PAGEFIX_FAIL_ALLOCATION", std::to_string(failing).c_str(), 1);
                setenv("PAGEFIX_FAIL_ALLOCATIONS_AFTER", way == one_alone ? "0" : "1", 1);
                setenv("PAGEFIX_FAIL_FIRST_ALLOCATION", way == without_the_errors_memory ? "1" : "0", 1);
                setenv("PAGEFIX_ALLOCATION_LOG", log.c_str(), 1);
                setenv("LD_PRELOAD", FAILING_ALLOCATIONS, 1);
            };
            ToolResult result = run(options);
            std::string noted = bytes_of(log);
            if (noted.find("failed") == std::string::npos) break;  // past the run's last allocation
            ASSERT_EQ(result.signal, 0) << result.err;
            const bool terminated = noted.find("terminate") != std::string::npos;
            // A page that failed may come before one that did not. No new
            // file stays; where std::terminate's end came between a page's
            // swap with its new file and the removal of its old one, the old
            // content keeps its hidden name, as after a kill, for the next
            // run to remove.
            std::size_t rewritten = 0, old_kept = 0, pages = 0;
            for (const auto& [name, bytes] : snapshot()) {
                if (name.rfind(".pagefix-", 0) == 0) {
                    EXPECT_TRUE(terminated && bytes == "ILBRK") << name << " stays, holding " << bytes;
                    ++old_kept;
                    continue;
                }
                ++pages;
                EXPECT_TRUE(bytes == "ILBRK" || bytes == "<br> ") << name << ": " << bytes;
                rewritten += bytes == "<br> ";
            }
            EXPECT_EQ(pages, static_cast<std::size_t>(count));
            EXPECT_LE(old_kept, rewritten);
            std::vector<std::string> err = split_lines(result.err);
            std::string end;
            if (terminated) {
                end = "ended through std::terminate";
                EXPECT_EQ(err, std::vector<std::string>{gone});
            } else if (!err.empty() && err.back() == gone) {
                end = rewritten > 0 && rewritten < count ? "ended amid a commit" : "ended as the error unwound";
            } else if (result.status == 1 && result.err.find(": Not enough memory") != std::string::npos) {
                end = "a page failed and the run went on";
            } else {
                end = result.status == 0 ? "every page rewritten" : "another failure (the listing, say)";
            }
            EXPECT_TRUE(result.status == 0 || result.status == 1) << result.status;
            if (result.status == 0) {
                EXPECT_EQ(rewritten, static_cast<std::size_t>(count));
            }
            ++ends[end];
        }
    }
    std::string met;
    for (const auto& [end, times] : ends) met += "\n  " + end + ": " + std::to_string(times);
    SCOPED_TRACE(std::to_string(runs) + " runs:" + met);
    for (const char* end : {"a page failed and the run went on", "ended as the error unwound", "ended amid a commit",
                            "ended through std::terminate"}) {
        EXPECT_GT(ends[end], 0) << end;
    }
    fs::remove(log);
}

// On a nearly full file system, new files waiting in a batch hold the room
// that the next page needs; their renames give it back, so every page that
// would fit on its own is still rewritten.
TEST_F(EndToEnd, ANearlyFullFileSystemStillTakesEveryPage) {
    struct Case {
        const char* why;
        const char* options;
        std::size_t page_size;
    } cases[] = {
        {"one inode to spare", "size=1m,nr_inodes=9", page_lower.size()},
        {"room for one more page", "size=1m,nr_inodes=100", 60 << 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ScratchMount tiny(root, "tmpfs", c.options);
        if (!tiny.why_not().empty()) GTEST_SKIP() << tiny.why_not();
        std::string page = page_lower;
        page.resize(c.page_size, ' ');
        const int pages = 7;
        for (int i = 0; i < pages; ++i) write_file(tiny.at() / ("p" + std::to_string(i) + ".htm"), page);
        usleep(150000);  // pages changed a moment ago are watched, and a watched page cannot wait
        ToolResult result = run_tool(tiny.at());
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        const std::string fixed = fixed_lower + std::string(c.page_size - page_lower.size(), ' ');
        for (int i = 0; i < pages; ++i) {
            EXPECT_EQ(bytes_of(tiny.at() / ("p" + std::to_string(i) + ".htm")), fixed) << i;
        }
        EXPECT_EQ(temporary_files(tiny.at()), 0u);
    }
}

// A run killed outright leaves its batch's temporary files; the next run
// in the folder removes them. A run that is still going keeps its own: the
// second run below rewrites the pages while the first waits at its flush,
// and the first then finds them changed, never its new files gone.
TEST_F(EndToEnd, TheNextRunRemovesWhatAKilledRunLeftAndNothingOfALiveOne) {
    if (strace_program().empty()) GTEST_SKIP() << "needs strace to hold a run at its flush";
    auto held_at_flush = [&](std::function<void(int tool)> meanwhile) {
        TracedRun held;
        held.hold = {"syncfs", "fsync"};
        held.while_held = [this, meanwhile](int tool) {
            if (temporary_files_in(root).size() == 2) meanwhile(tool);
        };
        return run_traced(root, held);
    };

    write("a.htm", page_lower);
    write("b.htm", page_upper);
    ToolResult second;
    std::size_t kept = 0;
    ToolResult first = held_at_flush([&](int) {
        second = run();
        kept = temporary_files_in(root).size();
    });
    EXPECT_EQ(kept, 2u) << "the run that goes on keeps its new files";
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(first.status, 1);
    EXPECT_EQ(first.err, lines({"pagefix: a.htm: changed while being rewritten; left as it is",
                                "pagefix: b.htm: changed while being rewritten; left as it is"}));
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower}, {"b.htm", fixed_upper}}));

    write("a.htm", page_lower);
    write("b.htm", page_upper);
    held_at_flush([](int tool) { kill(tool, SIGKILL); });
    ASSERT_EQ(temporary_files_in(root).size(), 2u) << "the killed run left its new files";
    ToolResult next = run();
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.err, "");
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower}, {"b.htm", fixed_upper}}));
}

// A run's own files stay while it lives, whatever another program locks,
// and in folders that take no lock from it. The run is held with a hidden
// file in `site`, which a link from its own folder leads to; meanwhile
// another program lets go of the folder, and a second run cleans `site`
// (which has no page of its own). The hidden file is a new file, or the old
// name that a replaced page keeps where metadata goes in any order; in a
// folder the run may only pass through, each file is locked itself.
TEST_F(EndToEnd, ALiveRunsHiddenFilesStayWhateverOtherProgramsLock) {
    if (!running_as_root()) GTEST_SKIP() << "needs root for the second run, other users and file-system images";
    if (strace_program().empty()) GTEST_SKIP() << "needs strace to hold the first run";
    struct Case {
        const char* why;
        std::string make;  // a file system to mount, or nothing
        std::vector<std::string> hold;
        bool on_exit;
        bool pass_through;  // the run may only pass through `site`, as another user
    } cases[] = {
        {"a new file, while another program held the folder with flock -x", "", {"syncfs", "fsync"}, false, false},
        {"a replaced page's old name, without a journal", "mkfs.ext4 -q -F -O ^has_journal",
         {"renameat2", "rename", "renameat"}, true, false},
        {"a new file in a folder the run may only pass through", "", {"syncfs", "fsync"}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::optional<ScratchMount> mount;
        fs::path base = root / ("case-" + std::to_string(&c - cases));
        if (!c.make.empty()) {
            mount.emplace(root, c.make);
            if (!mount->why_not().empty()) GTEST_SKIP() << mount->why_not();
            base = mount->at();
        }
        const fs::path site = base / "site", own = base / "own";
        fs::create_directories(site);
        fs::create_directories(own);
        write_file(site / "a.txt", page_lower);
        fs::create_symlink("../site/a.txt", own / "a.htm");
        TracedRun first;
        if (c.pass_through) {
            for (const fs::path& made : {site, own, site / "a.txt", own / "a.htm"}) {
                ASSERT_EQ(lchown(made.c_str(), other_user, other_group), 0);
            }
            fs::permissions(site, fs::perms::owner_write | fs::perms::owner_exec);
            first.binary = binary_for_any_user();
            first.child_setup = as_user(other_user, other_group);
        }
        // Another program's lock on the folder while the run begins.
        int other = open(site.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        ASSERT_EQ(flock(other, LOCK_EX), 0);
        std::vector<std::string> before, after;
        ToolResult cleaner;
        first.hold = c.hold;
        first.hold_on_exit = c.on_exit;
        first.while_held = [&](int) {
            close(other);
            other = -1;
            before = temporary_files_in(site);
            cleaner = run_tool(site);
            after = temporary_files_in(site);
        };
        TracedResult result = run_traced(own, first);
        if (other >= 0) close(other);
        fs::permissions(site, fs::perms::owner_all);
        EXPECT_TRUE(result.held);
        EXPECT_EQ(before.size(), 1u);
        EXPECT_EQ(after, before) << "the cleaner took a live run's file";
        EXPECT_EQ(cleaner.status, 0);
        EXPECT_EQ(cleaner.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(bytes_of(site / "a.txt"), fixed_lower);
        EXPECT_EQ(temporary_files_in(site), std::vector<std::string>{});
    }
}

// Leftovers of runs that ended go, whatever lock another program holds on
// the folder with flock; a lock over the whole folder with fcntl could hide
// a run that took its byte, so the files under it stay and are told once.
// Names that only look like the run's stay either way.
TEST_F(EndToEnd, LeftoversGoUnlessALockCouldHideTheirRunAndNearMissesStay) {
    const std::vector<std::string> near_misses{".pagefix-notes", ".pagefix-ABCDEFGHIJKL.tmp",
                                               ".pagefix-abcdefghijkl.htm"};
    // The first of a file's own letters (the seventh) says where its run's
    // lock was: up to 'p' the folder's byte, from 'q' the file's.
    const std::string by_folder = ".pagefix-abcdefghijkl.tmp", by_file = ".pagefix-abcdefzhijkl.old";
    struct Case {
        const char* why;
        int lock;  // what the other program holds on the folder
        std::vector<std::string> kept;
        std::string err;
    } cases[] = {
        {"flock -x", LOCK_EX, {}, ""},
        {"a read lock over the whole folder", 0, {by_folder},
         "pagefix: warning: 1 file left by an earlier run was kept: another program holds a lock that could "
         "hide a run still going"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const fs::path site = root / (c.lock == 0 ? "fcntl" : "flock");
        fs::create_directories(site);
        write_file(site / "a.htm", page_lower);
        for (const std::string& name : near_misses) write_file(site / name, "a user's");
        for (const std::string& name : {by_folder, by_file}) write_file(site / name, "left");
        int other = open(site.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        struct flock whole {};
        whole.l_type = F_RDLCK;
        whole.l_whence = SEEK_SET;
        ASSERT_EQ(c.lock != 0 ? flock(other, c.lock) : fcntl(other, F_OFD_SETLK, &whole), 0);
        ToolResult result = run_tool(site);
        close(other);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, c.err.empty() ? "" : lines({c.err}));
        std::vector<std::string> left = c.kept;
        left.insert(left.end(), near_misses.begin(), near_misses.end());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(temporary_files_in(site), left);
        EXPECT_EQ(bytes_of(site / "a.htm"), fixed_lower);
    }
}

// Where the folder's metadata reaches the disk in any order (ext4 without a
// journal), a leftover may be the only name of a replaced page's old file:
// the next run flushes the folder before it removes one. The killed run is
// held just after its first page's names were swapped.
TEST_F(EndToEnd, LeftoversWhereMetadataGoesInAnyOrderGoOnlyAfterTheFolderIsFlushed) {
    if (strace_program().empty()) GTEST_SKIP() << "needs strace to hold a run after its first rename";
    ScratchMount plain(root, "mkfs.ext4 -q -F -O ^has_journal");
    if (!plain.why_not().empty()) GTEST_SKIP() << plain.why_not();
    const fs::path site = plain.at();
    std::ofstream(site / "a.htm", std::ios::binary) << page_lower;
    std::ofstream(site / "b.htm", std::ios::binary) << page_upper;
    TracedRun killed;
    killed.hold = {"renameat2", "rename", "renameat"};
    killed.hold_on_exit = true;
    killed.while_held = [&site](int tool) {
        if (bytes_of(site / "a.htm") == fixed_lower) kill(tool, SIGKILL);
    };
    run_traced(site, killed);
    std::vector<std::string> left = temporary_files_in(site);
    ASSERT_EQ(left.size(), 2u) << "the old file of a.htm and the new file of b.htm";

    TracedRun traced;
    traced.logged = {"fsync", "syncfs", "unlinkat"};
    TracedResult next = run_traced(site, traced);
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.err, "");
    EXPECT_TRUE(temporary_files_in(site).empty());
    EXPECT_EQ(bytes_of(site / "a.htm"), fixed_lower);
    EXPECT_EQ(bytes_of(site / "b.htm"), fixed_upper);
    bool flushed = false;
    for (const std::string& line : next.log) {
        if (line.find("fsync(") != std::string::npos || line.find("syncfs(") != std::string::npos) flushed = true;
        for (const std::string& name : left) {
            if (line.find("unlinkat(") != std::string::npos && line.find(name) != std::string::npos) {
                EXPECT_TRUE(flushed) << name << " removed before the folder was flushed";
            }
        }
    }
}

// The processor time (user and system) the children take: a run that asks
// the file system about every later page spends it in system calls.
double cpu_seconds(const std::function<void()>& run) {
    rusage before {}, after {};
    getrusage(RUSAGE_CHILDREN, &before);
    run();
    getrusage(RUSAGE_CHILDREN, &after);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) - seconds(before.ru_stime);
}

// A copy made with `cp -al` gives every page a second name elsewhere; the
// note for each must not cost a look at every later page (the count of the
// store's questions is in the orchestration table; here the real store:
// 2,000 pages, where a look at every later one is 2 million).
TEST_F(EndToEnd, HardLinkedPagesCostNoMoreThanOthers) {
    const int count = 2000;
    fs::create_directories(path("site"));
    fs::create_directories(path("copy"));
    for (int i = 0; i < count; ++i) {
        std::string name = "p" + std::to_string(100000 + i) + ".htm";
        std::ofstream(path("site/" + name), std::ios::binary) << "ILBRK";
        fs::create_hard_link(path("site/" + name), path("copy/" + name));
    }
    ToolResult linked_run;
    double linked = cpu_seconds([&] { linked_run = run_tool(path("site")); });
    EXPECT_EQ(linked_run.status, 0);
    EXPECT_EQ(split_lines(linked_run.err).size(), static_cast<std::size_t>(count)) << "one note per page";
    ToolResult plain_run;
    double plain = cpu_seconds([&] { plain_run = run_tool(path("site")); });
    EXPECT_EQ(plain_run.status, 0);
    EXPECT_LT(linked, 2 * plain + 0.5) << "linked: " << linked << " s, plain: " << plain << " s";
}

// The calls a run makes, from strace's log of it: one a line, a call split
// by another process's counted once. The run writes to a terminal, as from a
// shell (output to a file costs each page a look for that file); the
// progress lines are left out, since how many go in one write depends on
// where they go.
std::size_t calls_of_run(const fs::path& folder, const std::string& strace, const fs::path& log,
                         std::map<std::string, std::size_t>& by_name) {
    ToolOptions traced;
    traced.binary = strace;
    traced.child_setup = untraced_leaks_off;
    traced.args = {"-f", "-o", log.string(), PAGEFIX_BINARY};
    traced.terminal = true;
    ToolResult result = run_tool(folder, traced);
    EXPECT_EQ(result.status, 0) << result.out;
    std::ifstream lines(log);
    std::size_t calls = 0;
    for (std::string line; std::getline(lines, line);) {
        bool event = line.find("+++ ") != std::string::npos || line.find("--- ") != std::string::npos;
        bool progress = line.find(" write(1, ") != std::string::npos;
        if (event || progress || line.find("resumed>") != std::string::npos) continue;
        ++calls;
        std::size_t name = line.find(' ') + 1, open = line.find('(', name);
        if (name > 0 && open != std::string::npos) ++by_name[line.substr(name, open - name)];
    }
    return calls;
}

// A plain page (its owner's, 0644, no ACL, attributes or flags, one link)
// in memory pays only for what every page needs: what is a fact of its
// folder or file system is asked once for all. Opening it as a path,
// asking it and reopening it (so that a FIFO is never opened) costs four
// of these; reading, asking its flags and attributes (a file system in
// memory keeps both), making, writing, giving the mode, checking and
// renaming the rest, and the batch's new files are closed together.
TEST_F(EndToEnd, APlainPageCostsAFixedFewCalls) {
    constexpr std::size_t budget = 14;
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizers' runtime makes calls of its own as memory comes and goes: the budget is the "
                    "plain build's";
#endif
    std::string strace = strace_program();
    if (strace.empty()) GTEST_SKIP() << "needs strace to count the run's calls";
    ScratchMount memory(root, "tmpfs");
    if (!memory.why_not().empty()) GTEST_SKIP() << memory.why_not();
    const std::size_t pages = 200;
    const fs::path one = memory.at() / "one", many = memory.at() / "many";
    fs::create_directories(one);
    fs::create_directories(many);
    write_file(one / "p.htm", page_lower);
    for (std::size_t i = 0; i < pages; ++i) write_file(many / ("p" + std::to_string(i) + ".htm"), page_lower);
    // Pages changed a moment ago are watched besides; these are not.
    wait_past_the_clock_step();
    std::map<std::string, std::size_t> for_one, for_many;
    std::size_t fixed_cost = calls_of_run(one, strace, root / "one.log", for_one);
    std::size_t total = calls_of_run(many, strace, root / "many.log", for_many);
    std::string by_call;
    for (const auto& [call, count] : for_many) {
        by_call += " " + call + " " + std::to_string(count) + "-" + std::to_string(for_one[call]);
    }
    EXPECT_EQ(bytes_of(many / "p0.htm"), fixed_lower);
    EXPECT_EQ(bytes_of(many / "p199.htm"), fixed_lower);
    double per_page = static_cast<double>(total - fixed_cost) / static_cast<double>(pages - 1);
    // A batch's flush and the memory the run grows into add a fraction.
    EXPECT_LT(per_page, static_cast<double>(budget) + 0.5)
        << total << " calls for " << pages << " pages, " << fixed_cost << " for one:" << by_call;
}

}  // namespace
