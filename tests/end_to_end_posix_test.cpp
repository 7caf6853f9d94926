// What only a POSIX system shows: its name rules, links, rights, limits
// and signals.
#include <fcntl.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "child_process_posix.h"
#include "end_to_end.h"
#include "posix_setup.h"

using namespace std::string_literals;

namespace {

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
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0644), 0);
    fs::create_symlink("pipe", path("fifo-link.htm"));
    fs::create_symlink("missing.htm", path("gone.htm"));
    fs::create_symlink("sub", path("sub-link.htm"));
    write("sub/keep", "");
    ToolResult result = run();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, lines({processing("a.htm"), processing("fifo-link.htm"), processing("fifo.htm"),
                                 processing("gone.htm"), processing("sub-link.htm")}));
    EXPECT_EQ(result.err, lines({"pagefix: fifo-link.htm: Not a regular file",
                                 "pagefix: fifo.htm: Not a regular file",
                                 "pagefix: gone.htm: Broken symbolic link",
                                 "pagefix: sub-link.htm: Is a directory"}));
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower}, {"fifo.htm", "special"}, {"pipe", "special"},
                                    {"fifo-link.htm", "link to pipe"},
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

// Pages with long names (240 bytes), in byte order by their number: the
// run's first block of progress lines, 64 KiB, is written after some 260 of
// them, and is more than a pipe holds.
void write_pages(const fs::path& folder, int count) {
    fs::create_directories(folder);
    const std::string padding(230, 'x');
    for (int i = 0; i < count; ++i) {
        std::ofstream(folder / ("p" + std::to_string(10000 + i) + padding + ".htm"), std::ios::binary) << "ILBRK";
    }
}

// Whether `pid` waits in a write to its standard output; with a pipe there
// that nobody reads, the pipe is full.
bool waits_writing_output(pid_t pid) { return proc::waits_writing(pid, STDOUT_FILENO); }

// Both ends of a pipe, closed when the case is done with them.
struct PipeEnds {
    int read = -1, write = -1;
    PipeEnds() {
        int ends[2];
        if (pipe(ends) == 0) {
            read = ends[0];
            write = ends[1];
        }
    }
    PipeEnds(const PipeEnds&) = delete;
    PipeEnds& operator=(const PipeEnds&) = delete;
    ~PipeEnds() {
        close_write();
        if (read >= 0) close(read);
    }
    void close_write() {
        if (write >= 0) close(write);
        write = -1;
    }
};

// What is in the pipe now, without waiting for more.
std::string read_waiting(int fd) {
    std::string text;
    char buffer[65536];
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 0) != 1 || (ready.revents & POLLIN) == 0) return text;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// Everything until the writers have gone, or nothing more after `limit`;
// `ended` says which.
std::string read_to_end(int fd, std::chrono::seconds limit, bool& ended) {
    std::string text;
    char buffer[65536];
    auto give_up = std::chrono::steady_clock::now() + limit;
    ended = false;
    while (std::chrono::steady_clock::now() < give_up) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 100) != 1) continue;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) {
            ended = true;
            break;
        }
        if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// An interrupt ends the run between two pages, once the pages in hand are
// finished; a signal that the caller ignores (nohup) stays ignored. The run
// is held where the kernel shows it: waiting to write its first block of
// progress lines to a pipe that nobody reads yet. It is stopped there, given
// room for all it still holds, sent the signal and let go.
TEST_F(EndToEnd, SignalsStopTheRunBetweenPagesUnlessIgnored) {
    if (!proc::shows_waits()) GTEST_SKIP() << "needs /proc/PID/syscall or /proc/PID/wchan to see the run wait";
    const int count = 320;
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
        for (bool ignored : {false, true}) {
            SCOPED_TRACE(std::string(strsignal(signo)) + (ignored ? ", ignored by the caller" : ""));
            fs::path folder = root / (std::to_string(signo) + (ignored ? "-ignored" : ""));
            write_pages(folder, count);
            PipeEnds output;
            ASSERT_GE(output.write, 0);
            ToolOptions options;
            options.child_setup = [signo, ignored, &output] {
                signal(signo, ignored ? SIG_IGN : SIG_DFL);
                if (dup2(output.write, STDOUT_FILENO) < 0) _exit(125);
                close(output.read);
                close(output.write);
            };
            std::string out, why_not;  // what the run wrote; why it could not be held
            options.while_running = [&](int pid, const fs::path&) {
                output.close_write();
                if (!wait_until([pid] { return waits_writing_output(pid); }, std::chrono::seconds(60))) {
                    why_not = "the run never waited on its full output pipe";
                    kill(pid, SIGKILL);
                    return;
                }
                kill(pid, SIGSTOP);
                if (!wait_until([pid] { return proc::state(pid) == 'T'; }, std::chrono::seconds(60))) {
                    why_not = "the run did not stop on SIGSTOP";
                    kill(pid, SIGKILL);
                    return;
                }
                // With room for the rest of its block, the run never drops
                // a line that it announced: each line is a page it finishes.
                out = read_waiting(output.read);
                int room = fcntl(output.read, F_SETPIPE_SZ, 1 << 20);
                if (room < 0) room = fcntl(output.read, F_SETPIPE_SZ, 128 << 10);
                if (room < 0) room = fcntl(output.read, F_GETPIPE_SZ);
                if (out.size() + static_cast<std::size_t>(std::max(room, 0)) < (64 << 10) + 256) {
                    why_not = "cannot make a pipe hold the run's block of progress lines";
                }
                kill(pid, signo);
                kill(pid, SIGCONT);
                bool ended = false;
                out += read_to_end(output.read, std::chrono::seconds(60), ended);
                if (!ended) ADD_FAILURE() << "the run still writes 60 s after it was let go";
            };
            ToolResult result = run_tool(folder, options);
            if (!why_not.empty()) {
                if (why_not.rfind("cannot", 0) == 0) GTEST_SKIP() << why_not;
                ADD_FAILURE() << why_not;
                continue;
            }
            Snapshot after;
            for (const auto& entry : fs::directory_iterator(folder)) {
                std::ifstream in(entry.path(), std::ios::binary);
                after[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
            }
            std::size_t rewritten = rewritten_prefix(after, count);
            EXPECT_EQ(split_lines(out).size(), rewritten) << "each announced page was finished";
            if (ignored) {
                EXPECT_EQ(result.status, 0);
                EXPECT_EQ(rewritten, static_cast<std::size_t>(count));
            } else {
                EXPECT_EQ(result.status, 128 + signo);
                EXPECT_GT(rewritten, 0u);
                EXPECT_LT(rewritten, static_cast<std::size_t>(count));
            }
        }
    }
}

// A reader that stopped reading must not hold a termination request off:
// the run ends promptly, between pages, and leaves no temporary file.
TEST_F(EndToEnd, AStopEndsARunBlockedOnAStalledReader) {
    if (!proc::shows_waits()) GTEST_SKIP() << "needs /proc/PID/syscall or /proc/PID/wchan to see the run wait";
    const int count = 600;  // more progress lines than a block and a pipe hold
    write_pages(root, count);
    bool blocked = false, ended = false;
    ToolOptions stalled;
    stalled.child_setup = [] {
        int ends[2];
        // The read end stays open in the tool itself, and nobody reads it.
        if (pipe(ends) != 0 || dup2(ends[1], 1) < 0) _exit(125);
    };
    stalled.while_running = [&blocked, &ended](int pid, const fs::path&) {
        blocked = wait_until([pid] { return waits_writing_output(pid); }, std::chrono::seconds(60));
        if (!blocked) {
            kill(pid, SIGKILL);
            return;
        }
        kill(pid, SIGTERM);
        ended = wait_until([pid] { return proc::state(pid) == 'Z'; }, std::chrono::seconds(10));
        if (!ended) kill(pid, SIGKILL);
    };
    ToolResult result = run(stalled);
    ASSERT_TRUE(blocked) << "the run never waited on its full output pipe";
    EXPECT_TRUE(ended) << "still running 10 s after SIGTERM";
    EXPECT_EQ(result.status, 128 + SIGTERM);
    std::size_t rewritten = rewritten_prefix(snapshot(), count);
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

// `pagefix > log.htm`: the log is where the run writes, not a page.
TEST_F(EndToEnd, TheFileThatTheOutputGoesToIsLeftAlone) {
    write("a.htm", page_lower);
    ToolOptions logged;
    logged.out_file = path("log.htm");
    ToolResult result = run(logged);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, lines({"pagefix: warning: log.htm: this run's own output goes to this file; left as it is"}));
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower}, {"log.htm", lines({processing("a.htm"), processing("log.htm")})}}));
}

// A name cannot forge lines or drive the terminal it is shown on; where the
// output is redirected, its bytes are kept as they are.
TEST_F(EndToEnd, ATerminalIsShownControlCharactersEscaped) {
    const std::string name = "evil\nProcessing x.htm...\x1b[2J.htm";
    write(name, "ILBRK");
    ToolOptions terminal;
    terminal.terminal = true;
    ToolResult shown = run(terminal);
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.out, "Processing evil\\nProcessing x.htm...\\x1b[2J.htm...\r\n");
    ToolResult redirected = run();
    EXPECT_EQ(redirected.out, lines({processing(name)}));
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

// A small ext2 image without the filetype feature, loop-mounted for a case:
// its listings give no entry types, and its times are whole seconds with
// 128-byte inodes; with 256-byte ones they have nanoseconds but move only
// with the clock's tick.
class Ext2Mount {
public:
    explicit Ext2Mount(const fs::path& folder, int inode_size = 128)
        : image_(folder / "ext2.img"), at_(folder / "mnt") {
        fs::create_directories(at_);
        std::string make = "mkfs.ext2 -q -F -O ^filetype -I " + std::to_string(inode_size) + " " + image_.string() +
                           " 2048 >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) {
            why_not_ = "mkfs.ext2 is not available";
            return;
        }
        std::string mount = "mount -o loop " + image_.string() + " " + at_.string() + " 2>/dev/null";
        if (std::system(mount.c_str()) != 0) why_not_ = "loop mounts are not allowed here";
    }
    ~Ext2Mount() {
        if (why_not_.empty() && std::system(("umount " + at_.string()).c_str()) != 0) ADD_FAILURE() << "cannot unmount";
    }
    const std::string& why_not() const { return why_not_; }
    const fs::path& at() const { return at_; }

private:
    fs::path image_, at_;
    std::string why_not_;
};

std::string bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every listed entry's type is unknown: the file itself must be asked.
TEST_F(EndToEnd, AFileSystemThatReportsNoEntryTypesStillGetsOneBlockPerFile) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to mount a file-system image";
    Ext2Mount ext2(root);
    if (!ext2.why_not().empty()) GTEST_SKIP() << ext2.why_not();
    const fs::path& mount_point = ext2.at();
    const std::string two = "</title></head></title></head>";
    std::ofstream(mount_point / "a.htm", std::ios::binary) << two;
    fs::create_symlink("a.htm", mount_point / "0.htm");
    fs::create_hard_link(mount_point / "a.htm", mount_point / "b.htm");
    ToolResult result = run_tool(mount_point);
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string once = "</title>" + block + "</head></title></head>";
    EXPECT_EQ(result.err, lines({"pagefix: warning: 0.htm: links to a file with 2 hard links; the name it leads to "
                                 "now has a file of its own; the other name is a page that this run comes to later",
                                 "pagefix: warning: a.htm: already rewritten in this run through 0.htm; left as it is"}));
    EXPECT_EQ(bytes_of(mount_point / "a.htm"), once);
    EXPECT_EQ(bytes_of(mount_point / "b.htm"), once);
}

// must not fail for that.
void untraced_leaks_off() { setenv("ASAN_OPTIONS", "detect_leaks=0", 1); }

// Whether the run that strace `tracer` started is held in a flush, where
// the cases' strace holds its first one; the kernel shows the call that a
// traced process is stopped in.
bool held_in_flush(pid_t tracer) {
    for (pid_t traced : proc::children(tracer)) {
        std::optional<proc::Call> call = proc::blocked_call(traced);
        if (call && (call->number == SYS_fsync || call->number == SYS_syncfs)) return true;
    }
    return false;
}

// How long a case waits for its run to reach the flush that strace holds.
constexpr std::chrono::seconds hold_limit(60);

// Someone changes a page while the run waits for the flush before its
// rename: that change wins, and the page is reported.
TEST_F(EndToEnd, APageChangedDuringTheRunIsNotOverwritten) {
    std::string strace = strace_program();
    if (strace.empty()) GTEST_SKIP() << "needs strace to hold the run at its flush";
    if (!proc::shows_blocked_calls()) GTEST_SKIP() << "needs /proc/PID/syscall to see the run held at its flush";
    write("a.htm", page_lower);
    write("b.htm", page_lower);
    ToolOptions held;
    held.binary = strace;
    held.child_setup = untraced_leaks_off;
    held.args = {"-f", "-o", "/dev/null", "-e", "trace=syncfs,fsync", "-e",
                 "inject=syncfs,fsync:delay_enter=1500000:when=1", PAGEFIX_BINARY};
    bool was_held = false;
    held.while_running = [this, &was_held](int pid, const fs::path&) {
        was_held = wait_until([pid] { return held_in_flush(pid); }, hold_limit);
        std::ofstream(path("b.htm"), std::ios::binary) << "changed by someone else";
    };
    ToolResult result = run(held);
    ASSERT_TRUE(was_held) << "the run never reached its flush";
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, lines({"pagefix: b.htm: changed while being rewritten; left as it is"}));
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower}, {"b.htm", "changed by someone else"}}));
}

// A folder that the runner may write but not read is flushed through a new
// file in it; a page there that failed has given its new file back, so one
// that was replaced must serve.
TEST_F(EndToEnd, AFolderThatCannotBeReadIsFlushedThroughAPageThatWasReplaced) {
    std::string strace = strace_program();
    if (strace.empty()) GTEST_SKIP() << "needs strace to hold the run at its flush";
    if (!proc::shows_blocked_calls()) GTEST_SKIP() << "needs /proc/PID/syscall to see the run held at its flush";
    write("hidden/p1.htm", page_lower);
    write("hidden/p2.htm", page_lower);
    fs::create_directories(path("site"));
    fs::create_symlink("../hidden/p1.htm", path("site/l1.htm"));
    fs::create_symlink("../hidden/p2.htm", path("site/l2.htm"));
    fs::permissions(path("hidden"), fs::perms::owner_write | fs::perms::owner_exec);
    ToolOptions held;
    held.binary = strace;
    held.child_setup = [] {
        untraced_leaks_off();
        drop_permission_override();
    };
    held.args = {"-f", "-o", "/dev/null", "-e", "trace=syncfs,fsync", "-e",
                 "inject=syncfs,fsync:delay_enter=1500000:when=1", PAGEFIX_BINARY};
    // The folder cannot be listed, by the test either: the run's hold at
    // its flush, after both new files are written, is what the kernel shows.
    bool was_held = false;
    held.while_running = [this, &was_held](int pid, const fs::path&) {
        was_held = wait_until([pid] { return held_in_flush(pid); }, hold_limit);
        std::ofstream(path("hidden/p1.htm"), std::ios::binary | std::ios::app) << "more";
    };
    ToolResult result = run_tool(path("site"), held);
    fs::permissions(path("hidden"), fs::perms::owner_all);
    ASSERT_TRUE(was_held) << "the run never reached its flush";
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, lines({"pagefix: l1.htm: changed while being rewritten; left as it is"}));
    EXPECT_EQ(snapshot()["hidden/p1.htm"], page_lower + "more");
    EXPECT_EQ(snapshot()["hidden/p2.htm"], fixed_lower);
}

// A flush that fails fails exactly the pages it could have touched: each is
// kept and reported; a folder whose flush fails is reported too.
TEST_F(EndToEnd, AFailedFlushFailsExactlyThePagesItCovers) {
    std::string strace = strace_program();
    if (strace.empty()) GTEST_SKIP() << "needs strace to make flushes fail";
    const std::string eio = ": Input/output error";
    struct Case {
        const char* why;
        std::vector<std::string> pages;
        std::vector<std::string> inject;
        std::vector<std::string> failed;
        std::vector<std::string> err;
    } cases[] = {
        {"the whole flush and then one page's own flush fail", {"a.htm", "b.htm", "c.htm"},
         {"-e", "inject=syncfs:error=EIO", "-e", "inject=fsync:error=EIO:when=2"}, {"b.htm"},
         {"pagefix: b.htm: cannot write" + eio}},
        {"every flush fails", {"a.htm", "b.htm", "c.htm"}, {"-e", "inject=syncfs,fsync:error=EIO"},
         {"a.htm", "b.htm", "c.htm"},
         {"pagefix: a.htm: cannot write" + eio, "pagefix: b.htm: cannot write" + eio,
          "pagefix: c.htm: cannot write" + eio}},
        {"a lone page's flush fails", {"a.htm"}, {"-e", "inject=fsync:error=EIO"}, {"a.htm"},
         {"pagefix: a.htm: cannot write" + eio}},
        {"the folder's flush after the renames fails", {"a.htm", "b.htm"},
         {"-e", "inject=fsync:error=EIO", "-P", fs::canonical(root).string()}, {},
         {"pagefix: cannot flush the current directory" + eio}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        for (const std::string& page : c.pages) write(page, page_lower);
        ToolOptions failing;
        failing.binary = strace;
        failing.child_setup = untraced_leaks_off;
        failing.args = {"-f", "-o", "/dev/null", "-e", "trace=syncfs,fsync"};
        failing.args.insert(failing.args.end(), c.inject.begin(), c.inject.end());
        failing.args.push_back(PAGEFIX_BINARY);
        ToolResult result = run(failing);
        EXPECT_EQ(result.status, 1);
        Snapshot expected;
        for (const std::string& page : c.pages) {
            bool failed = std::find(c.failed.begin(), c.failed.end(), page) != c.failed.end();
            expected[page] = failed ? page_lower : fixed_lower;
        }
        // Where the folder's metadata reaches the disk in any order (ext2,
        // ext4 without a journal), a replaced file keeps a name until the
        // folder is flushed; if that flush fails, the name stays, with the
        // old content, and is reported.
        const std::regex kept_name(R"(pagefix: \w\.htm: its old file keeps the name (\.pagefix-\w+\.(tmp|old)))");
        std::vector<std::string> err = c.err;
        std::istringstream reported(result.err);
        for (std::string line; std::getline(reported, line);) {
            std::smatch kept;
            if (!std::regex_match(line, kept, kept_name)) continue;
            err.push_back(line);
            expected[kept[1]] = page_lower;
        }
        EXPECT_EQ(result.err, lines(err));
        EXPECT_EQ(snapshot(), expected);
        for (const auto& [name, content] : expected) fs::remove(path(name));
    }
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

// A failure in a folder other than the current one says which folder.
TEST_F(EndToEnd, AFailureInAnotherFolderNamesThatFolder) {
    write("real/a.htm", page_lower);
    fs::create_directories(path("site"));
    fs::create_symlink("../real/a.htm", path("site/l.htm"));
    fs::permissions(path("real"), fs::perms::owner_read | fs::perms::owner_exec);
    ToolOptions user;
    user.child_setup = drop_permission_override;
    ToolResult result = run_tool(path("site"), user);
    fs::permissions(path("real"), fs::perms::owner_all);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, lines({"pagefix: l.htm: cannot create a temporary file in " +
                                 fs::canonical(path("real")).string() + ": Permission denied"}));
    EXPECT_EQ(snapshot()["real/a.htm"], page_lower);
}

// A parent may start the tool with its standard streams closed: what the
// tool would have printed must never land in a page.
TEST_F(EndToEnd, ClosedStandardStreamsNeverBecomeAPage) {
    write("x", "<title>a</title></head>");
    fs::create_symlink("x", path("a.htm"));
    fs::create_directories(path("b.htm"));
    write("c.htm", page_lower);
    ToolOptions closed;
    closed.child_setup = [] {
        close(0);
        close(1);
        close(2);
    };
    ToolResult result = run(closed);
    EXPECT_EQ(result.status, 1) << "b.htm is a folder";
    EXPECT_EQ(snapshot(), (Snapshot{{"x", "<title>a</title>" + block + "</head>"}, {"a.htm", "link to x"},
                                    {"b.htm", "folder"}, {"c.htm", fixed_lower}}));
}

// Times in whole seconds cannot show a change made within the second of
// the read; the change must still win.
TEST_F(EndToEnd, ACoarseClockDoesNotHideAChange) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to mount a file-system image";
    std::string strace = strace_program();
    if (strace.empty()) GTEST_SKIP() << "needs strace to hold the run at its flush";
    if (!proc::shows_blocked_calls()) GTEST_SKIP() << "needs /proc/PID/syscall to see the run held at its flush";
    Ext2Mount ext2(root);
    if (!ext2.why_not().empty()) GTEST_SKIP() << ext2.why_not();
    const fs::path& site = ext2.at();
    std::ofstream(site / "a.htm", std::ios::binary) << page_lower;
    std::ofstream(site / "b.htm", std::ios::binary) << page_lower;
    ToolOptions held;
    held.binary = strace;
    held.child_setup = untraced_leaks_off;
    held.args = {"-f", "-o", "/dev/null", "-e", "trace=syncfs,fsync", "-e",
                 "inject=syncfs,fsync:delay_enter=1500000:when=1", PAGEFIX_BINARY};
    bool was_held = false;
    held.while_running = [&site, &was_held](int pid, const fs::path&) {
        was_held = wait_until([pid] { return held_in_flush(pid); }, hold_limit);
        // The same size, and within the second: only the mode says so.
        fs::permissions(site / "b.htm", fs::perms::owner_read | fs::perms::owner_write);
    };
    ToolResult result = run_tool(site, held);
    ASSERT_TRUE(was_held) << "the run never reached its flush";
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, lines({"pagefix: b.htm: changed while being rewritten; left as it is"}));
    EXPECT_EQ(bytes_of(site / "a.htm"), fixed_lower);
    EXPECT_EQ(bytes_of(site / "b.htm"), page_lower);
    EXPECT_EQ(fs::status(site / "b.htm").permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // Where the kernel will not watch, nothing tells a change apart: the
    // page is left as it is.
    struct Refusal {
        const char* inject;
        const char* why;
    } refusals[] = {
        {"inject=inotify_init1:error=EMFILE", "Too many open files"},
        {"inject=inotify_add_watch:error=ENOSPC", "the user's limit of inotify watches is reached"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.inject);
        std::ofstream(site / "a.htm", std::ios::binary) << page_lower;
        std::ofstream(site / "b.htm", std::ios::binary) << page_lower;
        ToolOptions blind;
        blind.binary = strace;
        blind.child_setup = untraced_leaks_off;
        blind.args = {"-f", "-o", "/dev/null", "-e", refusal.inject, PAGEFIX_BINARY};
        ToolResult refused = run_tool(site, blind);
        EXPECT_EQ(refused.status, 1);
        const std::string why = ": cannot watch it for changes by others (" + std::string(refusal.why) +
                                "), and its times alone could miss one; left as it is";
        EXPECT_EQ(refused.err, lines({"pagefix: a.htm" + why, "pagefix: b.htm" + why}));
        EXPECT_EQ(bytes_of(site / "b.htm"), page_lower);
    }
}

// On a nearly full file system, new files waiting in a batch hold the room
// that the next page needs; their renames give it back, so every page that
// would fit on its own is still rewritten.
TEST_F(EndToEnd, ANearlyFullFileSystemStillTakesEveryPage) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to mount a file system";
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
        const fs::path tiny = root / "tiny";
        fs::create_directories(tiny);
        ASSERT_EQ(std::system(("mount -t tmpfs -o " + std::string(c.options) + " tmpfs " + tiny.string()).c_str()), 0);
        std::string page = page_lower;
        page.resize(c.page_size, ' ');
        const int pages = 7;
        for (int i = 0; i < pages; ++i) std::ofstream(tiny / ("p" + std::to_string(i) + ".htm"), std::ios::binary) << page;
        usleep(150000);  // pages changed a moment ago are watched, and a watched page cannot wait
        ToolResult result = run_tool(tiny);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        const std::string fixed = fixed_lower + std::string(c.page_size - page_lower.size(), ' ');
        for (int i = 0; i < pages; ++i) EXPECT_EQ(bytes_of(tiny / ("p" + std::to_string(i) + ".htm")), fixed) << i;
        EXPECT_EQ(temporary_files(tiny), 0u);
        EXPECT_EQ(std::system(("umount " + tiny.string()).c_str()), 0);
    }
}

// A name listed as a page may be given to a FIFO before its turn; opening
// that FIFO would let a waiting writer go and lose what it writes.
TEST_F(EndToEnd, ANameTurnedIntoAFifoAfterTheListingIsNeverOpened) {
    std::string strace = strace_program();
    if (strace.empty()) GTEST_SKIP() << "needs strace to hold the run after its listing";
    write("a.htm", page_lower);
    write("zz.htm", page_lower);
    std::unique_ptr<StartedChild> writer;
    ToolOptions held;
    held.binary = strace;
    held.child_setup = untraced_leaks_off;
    // The second read of the folder is its last; the run waits after it.
    held.args = {"-f", "-o", "/dev/null", "-e", "inject=getdents64:delay_exit=1500000:when=2", PAGEFIX_BINARY};
    held.while_running = [this, &writer](int, const fs::path&) {
        usleep(500000);
        fs::remove(path("zz.htm"));
        ASSERT_EQ(mkfifo(path("zz.htm").c_str(), 0644), 0);
        pid_t pid = fork_in_own_group();
        if (pid == 0) {
            int fd = open(path("zz.htm").c_str(), O_WRONLY);
            _exit(fd >= 0 && ::write(fd, "hello", 5) == 5 ? 0 : 1);
        }
        if (pid > 0) writer = std::make_unique<StartedChild>(pid);
    };
    ToolResult result = run(held);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, lines({"pagefix: zz.htm: Not a regular file"}));
    int fifo = open(path("zz.htm").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    pollfd ready{fifo, POLLIN, 0};
    char got[8] = {};
    ssize_t n = poll(&ready, 1, 3000) == 1 ? ::read(fifo, got, sizeof got) : -1;
    close(fifo);
    EXPECT_EQ(std::string(got, n > 0 ? static_cast<std::size_t>(n) : 0), "hello") << "the writer was let go";
    EXPECT_EQ(snapshot()["a.htm"], fixed_lower);
}

}  // namespace
