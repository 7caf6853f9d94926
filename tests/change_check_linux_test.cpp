// A page changed by someone else while the run rewrites it keeps that
// change: whether its state shows it, or only the kernel's watch does.
// The run is held at its flush, and the change made once the kernel shows
// it waiting there.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>

#include "child_process_posix.h"
#include "end_to_end.h"
#include "posix_setup.h"
#include "traced_run_linux.h"

namespace {

const std::vector<std::string> first_flush{"syncfs", "fsync"};
const std::string changed = ": changed while being rewritten; left as it is";

// Writes the same number of bytes over the start of a file, as an editor
// that saves in place does.
void overwrite_in_place(const fs::path& file, const std::string& bytes) {
    int fd = open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

void set_attribute(const fs::path& file) {
    ASSERT_EQ(setxattr(file.c_str(), "user.mark", "1", 1, 0), 0) << file << ": " << strerror(errno);
}

bool has_attribute(const fs::path& file) { return getxattr(file.c_str(), "user.mark", nullptr, 0) == 1; }

std::int64_t changed_second(const fs::path& file) {
    struct stat st {};
    return stat(file.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_ctim.tv_sec) : -1;
}

// Pages last changed well before the run are not watched: what they are
// just before the rename (the change time too, which an attribute moves
// alone) must tell that someone changed them.
TEST_F(EndToEnd, APageChangedLongAfterItsLastChangeIsToldByItsState) {
    if (strace_program().empty()) GTEST_SKIP() << "needs strace to hold the run at its flush";
    const std::string edited(page_lower.size(), 'e');
    write("a.htm", page_lower);
    write("b.htm", page_lower);
    write("c.htm", page_lower);
    wait_past_the_clock_step();
    TracedRun traced;
    traced.logged = {"inotify_add_watch"};
    traced.hold = first_flush;
    std::optional<LateWriter> writer;  // where the run holds a lease, the open waits for it to go on
    traced.while_held = [&](int) {
        set_attribute(path("b.htm"));
        writer.emplace(path("c.htm"), edited, O_WRONLY);
        writer->under_way(std::chrono::seconds(10));
    };
    TracedResult result = run_traced(root, traced);
    if (writer) writer->finish();
    EXPECT_TRUE(result.held);
    EXPECT_EQ(calls_to(result.log, "inotify_add_watch").size(), 0u) << "no page was watched";
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, lines({"pagefix: b.htm" + changed, "pagefix: c.htm" + changed}));
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower}, {"b.htm", page_lower}, {"c.htm", edited}}));
    EXPECT_TRUE(has_attribute(path("b.htm")));
}

// Where times are whole seconds, a change within the second of the page's
// last change leaves size and times as they were: only the watch tells.
// A round counts only where the change really fell in that second; a
// loaded machine may need a few.
TEST_F(EndToEnd, AChangeWithinTheSecondOfTheLastIsToldByTheWatch) {
    if (strace_program().empty()) GTEST_SKIP() << "needs strace to hold the run at its flush";
    ScratchMount ext2(root, "mkfs.ext2 -q -F -I 128");
    if (!ext2.why_not().empty()) GTEST_SKIP() << ext2.why_not();
    const fs::path site = ext2.at();
    const std::string edited(page_lower.size(), 'e');
    struct Case {
        const char* why;
        void (*change)(const fs::path&);
        std::string after;
    } cases[] = {
        {"written over in place", [](const fs::path& page) { overwrite_in_place(page, std::string(page_lower.size(), 'e')); }, edited},
        {"an attribute set", set_attribute, page_lower},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        bool counted = false;
        for (int round = 0; round < 5 && !counted; ++round) {
            fs::remove(site / "b.htm");
            wait_for_a_new_second();
            write_file(site / "a.htm", page_lower);
            write_file(site / "b.htm", page_lower);
            // No lease: the watch alone tells.
            ASSERT_EQ(chown((site / "b.htm").c_str(), other_user, other_group), 0);
            const std::int64_t second = changed_second(site / "b.htm");
            TracedRun traced;
            traced.child_setup = drop_lease_right;
            traced.hold = first_flush;
            traced.while_held = [&](int) {
                c.change(site / "b.htm");
                counted = changed_second(site / "b.htm") == second;
            };
            TracedResult result = run_traced(site, traced);
            EXPECT_TRUE(result.held);
            EXPECT_EQ(result.err, lines({"pagefix: b.htm" + changed}));
            EXPECT_EQ(bytes_of(site / "a.htm"), fixed_lower);
            EXPECT_EQ(bytes_of(site / "b.htm"), c.after);
        }
        if (!counted) GTEST_SKIP() << "the machine never changed a page within the second it was written";
    }
}

// Where times move only with the clock's tick, a page changed a moment
// before the run reads it can be changed again within the same tick, and
// size and times stay as they were. Someone writes the page over and over
// and, once the run has read it, once more: that last write must win. The
// writer notes the change time of each write; a round decides only where
// the write before the run opened the page and the last one carry the same
// time, so that the run's view of the page lies between two equal times.
TEST_F(EndToEnd, AChangeWithinTheClocksTickDoesNotHideIt) {
    if (strace_program().empty()) GTEST_SKIP() << "needs strace to hold the run at its flush";
    ScratchMount ext2(root, "mkfs.ext2 -q -F -O ^filetype -I 256");
    if (!ext2.why_not().empty()) GTEST_SKIP() << ext2.why_not();
    const fs::path page = ext2.at() / "a.htm";
    const std::string before = "<title>1</title></head>", last = "<title>2</title></head>";
    auto changed_at = [](int fd) {
        struct stat st {};
        fstat(fd, &st);
        return std::make_pair(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    };
    int decided = 0;
    for (int round = 0; round < 20 && decided < 3; ++round) {
        SCOPED_TRACE(round);
        write_file(page, before);
        // No lease, which would refuse the page for the writer's descriptor:
        // the watch alone tells.
        ASSERT_EQ(chown(page.c_str(), other_user, other_group), 0);
        int file = open(page.c_str(), O_WRONLY);
        ASSERT_GE(file, 0);
        int watcher = inotify_init1(IN_NONBLOCK);
        ASSERT_GE(inotify_add_watch(watcher, page.c_str(), IN_OPEN | IN_ACCESS), 0);
        bool decisive = false;
        std::thread writer([&] {
            auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            auto previous = changed_at(file), opened_after = previous;
            bool opened = false, read = false;
            while (!read && std::chrono::steady_clock::now() < give_up) {
                (void)!pwrite(file, before.data(), before.size(), 0);
                auto now = changed_at(file);
                alignas(inotify_event) char events[1024];
                for (ssize_t n; (n = ::read(watcher, events, sizeof events)) > 0;) {
                    for (ssize_t at = 0; at < n;) {
                        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                        if ((event->mask & IN_OPEN) && !opened) opened = true, opened_after = previous;
                        read |= (event->mask & IN_ACCESS) != 0;
                        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                    }
                }
                previous = now;
            }
            (void)!pwrite(file, last.data(), last.size(), 0);
            decisive = opened && read && changed_at(file) == opened_after;
        });
        // Held at its flush, the run cannot replace the page before the
        // last write, however slowly the writer is scheduled.
        TracedRun traced;
        traced.child_setup = drop_lease_right;
        traced.hold = first_flush;
        TracedResult result = run_traced(ext2.at(), traced);
        writer.join();
        close(watcher);
        close(file);
        EXPECT_TRUE(result.held);
        EXPECT_EQ(result.err, lines({"pagefix: a.htm" + changed}));
        EXPECT_EQ(bytes_of(page), last);
        decided += decisive;
    }
    if (decided == 0) GTEST_SKIP() << "no round wrote twice within one tick of the clock around the run's read";
}

// More changes than the kernel can queue: it can no longer tell which
// watched page changed, so one whose change neither the queue nor its state
// shows is left as it is too.
TEST_F(EndToEnd, AnOverflowedWatchLeavesEveryWatchedPage) {
    if (strace_program().empty()) GTEST_SKIP() << "needs strace to hold the run at its flush";
    ScratchMount ext2(root, "mkfs.ext2 -q -F -I 128");
    if (!ext2.why_not().empty()) GTEST_SKIP() << ext2.why_not();
    const fs::path site = ext2.at();
    long queue = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue;
    bool counted = false;
    for (int round = 0; round < 5 && !counted; ++round) {
        SCOPED_TRACE(round);
        for (const char* page : {"c.htm", "x.htm", "y.htm"}) fs::remove(site / page);
        wait_for_a_new_second();
        for (const char* page : {"c.htm", "x.htm", "y.htm"}) write_file(site / page, page_lower);
        const std::int64_t second = changed_second(site / "c.htm");
        TracedRun traced;
        traced.hold = first_flush;
        traced.while_held = [&](int) {
            // Two pages in turn, so that no event is merged with the one before.
            const fs::path x = site / "x.htm", y = site / "y.htm";
            for (long i = 0; i <= queue; ++i) {
                mode_t mode = i % 2 == 0 ? 0600 : 0644;
                chmod(x.c_str(), mode);
                chmod(y.c_str(), mode);
            }
            set_attribute(site / "c.htm");
            counted = changed_second(site / "c.htm") == second;
        };
        TracedResult result = run_traced(site, traced);
        EXPECT_TRUE(result.held);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, lines({"pagefix: c.htm: may have changed while being rewritten (more changes came than "
                                     "could be followed); left as it is",
                                     "pagefix: x.htm" + changed, "pagefix: y.htm" + changed}));
        EXPECT_EQ(bytes_of(site / "c.htm"), page_lower);
        EXPECT_TRUE(has_attribute(site / "c.htm"));
    }
    if (!counted) GTEST_SKIP() << "the machine never changed a page within the second it was written";
}

// Someone changes a page while the run waits for the flush before its
// rename: that change wins, and the page is reported.
TEST_F(EndToEnd, APageChangedDuringTheRunIsNotOverwritten) {
    if (strace_program().empty()) GTEST_SKIP() << "needs strace to hold the run at its flush";
    if (!proc::shows_blocked_calls()) GTEST_SKIP() << "needs /proc/PID/syscall to see the run held at its flush";
    write("a.htm", page_lower);
    write("b.htm", page_lower);
    TracedRun traced;
    traced.hold = first_flush;
    std::optional<LateWriter> writer;
    traced.while_held = [&](int) {
        writer.emplace(path("b.htm"), "changed by someone else", O_WRONLY | O_TRUNC);
        writer->under_way(std::chrono::seconds(10));
    };
    TracedResult result = run_traced(root, traced);
    if (writer) writer->finish();
    ASSERT_TRUE(result.held) << "the run never reached its flush";
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, lines({"pagefix: b.htm" + changed}));
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower}, {"b.htm", "changed by someone else"}}));
}

// A program that holds a page open for writing (`exec 3>>log.htm`) writes
// to whatever file the name led to when it opened it: a page replaced under
// it would take its later lines to a deleted file. Such a page is left as it
// is, whether the program opened it before the run or while the run was
// held between reading the page and replacing it; the program, held up
// meanwhile, goes on as soon as the run does, not after the kernel's wait
// for a lease (45 s).
TEST_F(EndToEnd, APageThatAnotherProgramWritesKeepsItsLaterLines) {
    if (strace_program().empty()) GTEST_SKIP() << "needs strace to hold the run at its flush";
    if (!proc::shows_blocked_calls()) GTEST_SKIP() << "needs /proc/PID/syscall to see the writer wait for the run";
    const std::string log = "<title>log</title></head>\nline1\n";
    write("a.htm", page_lower);
    write("log.htm", log);
    int before = open(path("log.htm").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(before, 0);
    ToolResult early = run();
    EXPECT_EQ(early.status, 1);
    EXPECT_EQ(early.err, lines({"pagefix: log.htm: open for writing by another program; left as it is"}));
    ASSERT_EQ(::write(before, "line2\n", 6), 6);
    close(before);
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower}, {"log.htm", log + "line2\n"}}));

    write("a.htm", page_lower);
    write("log.htm", log);
    std::optional<LateWriter> late;
    TracedRun held;
    held.hold = first_flush;
    held.while_held = [&](int) {
        late.emplace(path("log.htm"), "", O_WRONLY | O_APPEND);
        late->under_way(std::chrono::seconds(10));
    };
    TracedResult result = run_traced(root, held);
    ASSERT_TRUE(late);
    std::chrono::milliseconds waited = late->finish("line3\n");
    EXPECT_TRUE(result.held);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, lines({"pagefix: log.htm" + changed}));
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower}, {"log.htm", log + "line3\n"}}));
    EXPECT_GE(waited.count(), 0) << "the writer could not open the page";
    EXPECT_LT(waited, std::chrono::seconds(10)) << "the writer waited for the kernel to break the lease";
}

// Times in whole seconds cannot show a change made within the second of
// the read; the change must still win.
TEST_F(EndToEnd, ACoarseClockDoesNotHideAChange) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to mount a file-system image";
    if (strace_program().empty()) GTEST_SKIP() << "needs strace to hold the run at its flush";
    if (!proc::shows_blocked_calls()) GTEST_SKIP() << "needs /proc/PID/syscall to see the run held at its flush";
    // No entry types in its listings, and times in whole seconds.
    ScratchMount ext2(root, "mkfs.ext2 -q -F -O ^filetype -I 128");
    if (!ext2.why_not().empty()) GTEST_SKIP() << ext2.why_not();
    const fs::path& site = ext2.at();
    write_file(site / "a.htm", page_lower);
    write_file(site / "b.htm", page_lower);
    TracedRun held;
    held.hold = first_flush;
    held.while_held = [&site](int) {
        // The same size, and within the second: only the mode says so.
        fs::permissions(site / "b.htm", fs::perms::owner_read | fs::perms::owner_write);
    };
    TracedResult result = run_traced(site, held);
    ASSERT_TRUE(result.held) << "the run never reached its flush";
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, lines({"pagefix: b.htm" + changed}));
    EXPECT_EQ(bytes_of(site / "a.htm"), fixed_lower);
    EXPECT_EQ(bytes_of(site / "b.htm"), page_lower);
    EXPECT_EQ(fs::status(site / "b.htm").permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // Where the kernel will not watch, nothing tells a change apart: the
    // page is left as it is.
    struct Refusal {
        const char* inject;
        const char* why;
    } refusals[] = {
        {"inotify_init1:error=EMFILE", "Too many open files"},
        {"inotify_add_watch:error=ENOSPC", "the user's limit of inotify watches is reached"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.inject);
        write_file(site / "a.htm", page_lower);
        write_file(site / "b.htm", page_lower);
        TracedRun blind;
        blind.inject = {refusal.inject};
        TracedResult refused = run_traced(site, blind);
        EXPECT_EQ(refused.status, 1);
        const std::string why = ": cannot watch it for changes by others (" + std::string(refusal.why) +
                                "), and its times alone could miss one; left as it is";
        EXPECT_EQ(refused.err, lines({"pagefix: a.htm" + why, "pagefix: b.htm" + why}));
        EXPECT_EQ(bytes_of(site / "b.htm"), page_lower);
    }
}

}  // namespace
