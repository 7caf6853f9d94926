// The run against its process on Linux: standard streams that are closed
// without /dev/null, full, stalled or gone, a terminal watched while the run
// works, and stop signals, each met where the kernel shows the run waiting.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "child_process_posix.h"
#include "end_to_end.h"
#include "posix_setup.h"
#include "traced_run_linux.h"

namespace {

// Names of 240 bytes: a run's first block of progress lines, 64 KiB, is
// written after some 260 such pages, and is more than a pipe holds.
constexpr std::size_t long_name = 230;

// Pages that each hold "ILBRK", in byte order by their number, each name
// `padding` bytes longer than "p10000.htm".
void write_pages(const fs::path& folder, int count, std::size_t padding = 0) {
    fs::create_directories(folder);
    const std::string pad(padding, 'x');
    for (int i = 0; i < count; ++i) {
        std::ofstream(folder / ("p" + std::to_string(10000 + i) + pad + ".htm"), std::ios::binary) << "ILBRK";
    }
}

// Every file of one folder with its bytes.
Snapshot files_in(const fs::path& folder) {
    Snapshot files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        files[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
}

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

// Once the run `pid` waits in a write to its full output pipe (`blocked`),
// sends it SIGTERM; `ended` says whether it ended within `grace`. A run
// that does either too late is killed.
void stop_once_output_is_full(int pid, std::chrono::seconds grace, bool& blocked, bool& ended) {
    blocked = wait_until([pid] { return proc::waits_writing(pid, STDOUT_FILENO); }, std::chrono::seconds(60));
    if (!blocked) {
        kill(pid, SIGKILL);
        return;
    }
    kill(pid, SIGTERM);
    ended = wait_until([pid] { return proc::state(pid) == 'Z'; }, grace);
    if (!ended) kill(pid, SIGKILL);
}

// A pseudo-terminal that a case gives the tool's standard streams in its
// child setup, and reads while the run goes on.
class WatchedTerminal {
public:
    WatchedTerminal() : master_(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
            slave_ = ptsname(master_);
            fcntl(master_, F_SETFL, O_NONBLOCK);
        }
    }
    WatchedTerminal(const WatchedTerminal&) = delete;
    WatchedTerminal& operator=(const WatchedTerminal&) = delete;
    ~WatchedTerminal() {
        if (master_ >= 0) close(master_);
    }
    bool ready() const { return !slave_.empty(); }
    // In the child: both standard streams to the terminal.
    void take_streams() const {
        int fd = open(slave_.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(125);
        if (fd > STDERR_FILENO) close(fd);
    }
    // What the terminal has shown since the last look.
    std::string shown() const { return read_waiting(master_); }

private:
    int master_;
    std::string slave_;
};

// A minimal container may have no /dev/null at all: a stream that the
// caller closed is then kept from pages some other way, and the run goes on.
TEST_F(EndToEnd, ClosedStandardStreamsWithoutDevNullStillLetTheRunGoOn) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to hide /dev/null in a mount namespace";
    struct Case {
        const char* why;
        std::vector<int> closed;
    } cases[] = {
        {"standard input closed", {0}},
        {"standard output closed", {1}},
        {"all three closed", {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        write("a.htm", page_lower);
        ToolOptions bare;
        bare.child_setup = [&c] {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0 || access("/dev/null", F_OK) == 0) {
                _exit(125);
            }
            for (int fd : c.closed) close(fd);
        };
        ToolResult result = run(bare);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        bool out_open = std::find(c.closed.begin(), c.closed.end(), 1) == c.closed.end();
        EXPECT_EQ(result.out, out_open ? lines({processing("a.htm")}) : "");
        EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower}}));
    }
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

// A reader that went away (`pagefix | head -1`) is no failure: the batch in
// hand is finished, and the run ends quietly, as SIGPIPE ends other tools,
// also where the caller ignores SIGPIPE and writes fail with EPIPE. Without
// the signal caught, the run would die with its batch's temporary files.
TEST_F(EndToEnd, AReaderThatLeavesEndsTheRunQuietly) {
    struct Case {
        const char* why;
        int pages;
        bool ignored;
    } cases[] = {
        {"the reader leaves before the last lines", 3, false},
        {"the reader leaves in the middle of the run", 5000, false},
        {"SIGPIPE ignored, the reader leaves before the last lines", 3, true},
        {"SIGPIPE ignored, the reader leaves in the middle of the run", 5000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        fs::path folder = root / (std::to_string(c.pages) + (c.ignored ? "-ignored" : ""));
        write_pages(folder, c.pages);
        ToolOptions gone;
        gone.child_setup = [&c] {
            int ends[2];
            if (pipe(ends) != 0 || dup2(ends[1], 1) < 0) _exit(125);
            close(ends[0]);
            close(ends[1]);
            signal(SIGPIPE, c.ignored ? SIG_IGN : SIG_DFL);
        };
        ToolResult result = run_tool(folder, gone);
        if (c.ignored) {
            // The caller chose not to die of it, and gets the status instead.
            EXPECT_EQ(result.signal, 0);
            EXPECT_EQ(result.status, 128 + SIGPIPE);
        } else {
            EXPECT_EQ(result.signal, SIGPIPE);
        }
        EXPECT_EQ(result.err, "");
        Snapshot after = files_in(folder);
        std::size_t rewritten = rewritten_prefix(after, static_cast<std::size_t>(c.pages));
        if (c.pages == 3) {
            EXPECT_EQ(rewritten, 3u) << "the one batch was in hand";
        }
    }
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
            write_pages(folder, count, long_name);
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
                if (!wait_until([pid] { return proc::waits_writing(pid, STDOUT_FILENO); }, std::chrono::seconds(60))) {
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
            Snapshot after = files_in(folder);
            std::size_t rewritten = rewritten_prefix(after, count);
            EXPECT_EQ(split_lines(out).size(), rewritten) << "each announced page was finished";
            if (ignored) {
                EXPECT_EQ(result.status, 0);
                EXPECT_EQ(rewritten, static_cast<std::size_t>(count));
            } else {
                EXPECT_EQ(result.signal, signo);
                EXPECT_GT(rewritten, 0u);
                EXPECT_LT(rewritten, static_cast<std::size_t>(count));
            }
        }
    }
}

// On a terminal each progress line goes out as its page is begun: a person
// sees how far the run has come while a large page takes its time, and a
// run that is killed has shown the pages it began. The run is held at its
// read of the second page.
TEST_F(EndToEnd, OnATerminalEachPageIsShownAsItIsBegun) {
    if (strace_program().empty()) GTEST_SKIP() << "needs strace to hold the run at a page";
    WatchedTerminal terminal;
    if (!terminal.ready()) GTEST_SKIP() << "cannot open a pseudo-terminal";
    write("a.htm", page_lower);
    write("b.htm", page_upper);
    TracedRun traced;
    traced.hold = {"preadv2", "read"};
    traced.paths = {fs::canonical(path("b.htm")).string()};
    traced.child_setup = [&terminal] { terminal.take_streams(); };
    const std::string begun = "Processing a.htm...\r\nProcessing b.htm...\r\n";
    std::string while_held;
    traced.while_held = [&](int) {
        // What the run wrote reaches the terminal's other end a moment later.
        wait_until([&] { return (while_held += terminal.shown()).size() >= begun.size(); }, std::chrono::seconds(1));
    };
    TracedResult result = run_traced(root, traced);
    EXPECT_TRUE(result.held);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(while_held, begun);
    EXPECT_EQ(terminal.shown(), "") << "nothing more to say";
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower}, {"b.htm", fixed_upper}}));
}

// A reader that stopped reading must not hold a termination request off:
// the run ends promptly, between pages, and leaves no temporary file.
TEST_F(EndToEnd, AStopEndsARunBlockedOnAStalledReader) {
    if (!proc::shows_waits()) GTEST_SKIP() << "needs /proc/PID/syscall or /proc/PID/wchan to see the run wait";
    const int count = 600;  // more progress lines than a block and a pipe hold
    write_pages(root, count, long_name);
    bool blocked = false, ended = false;
    ToolOptions stalled;
    stalled.child_setup = [] {
        int ends[2];
        // The read end stays open in the tool itself, and nobody reads it.
        if (pipe(ends) != 0 || dup2(ends[1], 1) < 0) _exit(125);
    };
    stalled.while_running = [&blocked, &ended](int pid, const fs::path&) {
        stop_once_output_is_full(pid, std::chrono::seconds(10), blocked, ended);
    };
    ToolResult result = run(stalled);
    ASSERT_TRUE(blocked) << "the run never waited on its full output pipe";
    EXPECT_TRUE(ended) << "still running 10 s after SIGTERM";
    EXPECT_EQ(result.signal, SIGTERM);
    std::size_t rewritten = rewritten_prefix(snapshot(), count);
    EXPECT_LT(rewritten, static_cast<std::size_t>(count));
}

// A write to a pipe that is full from the start transfers nothing: only a
// handler that does not restart the call lets a stop end it. More pages
// than the largest batch, so that the stop leaves some.
TEST_F(EndToEnd, AStopEndsARunWhoseOutputPipeWasFullFromTheStart) {
    if (!proc::shows_waits()) GTEST_SKIP() << "needs /proc/PID/syscall or /proc/PID/wchan to see the run wait";
    const int count = 3000;
    write_pages(root, count);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    const std::string chunk(4096, 'x');
    while (::write(ends[1], chunk.data(), chunk.size()) > 0) {
    }
    fcntl(ends[1], F_SETFL, 0);
    bool blocked = false, ended = false;
    ToolOptions stalled;
    stalled.child_setup = [&ends] {
        if (dup2(ends[1], 1) < 0) _exit(125);
    };
    stalled.while_running = [&blocked, &ended](int pid, const fs::path&) {
        stop_once_output_is_full(pid, std::chrono::seconds(5), blocked, ended);
    };
    ToolResult result = run(stalled);
    close(ends[0]);
    close(ends[1]);
    ASSERT_TRUE(blocked) << "the run never waited on its full output pipe";
    EXPECT_TRUE(ended) << "still running 5 s after SIGTERM";
    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_LT(rewritten_prefix(snapshot(), count), static_cast<std::size_t>(count));
}

// The first stop finishes the batch in hand; a second one gives it up at
// once: its new files are removed and its pages keep their old content.
// The run is held at its flush, so both signals arrive while the batch is
// still in hand (two different ones, which the kernel does not merge).
TEST_F(EndToEnd, ASecondStopGivesUpTheBatchInHandAtOnce) {
    if (strace_program().empty()) GTEST_SKIP() << "needs strace to hold the run at its flush";
    write("a.htm", page_lower);
    write("b.htm", page_upper);
    TracedRun traced;
    traced.hold = {"syncfs", "fsync"};
    bool signalled = false;
    traced.while_held = [this, &signalled](int tool) {
        if (temporary_files_in(root).size() != 2) return;
        signalled = kill(tool, SIGINT) == 0 && kill(tool, SIGTERM) == 0;
    };
    TracedResult result = run_traced(root, traced);
    ASSERT_TRUE(signalled);
    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", page_lower}, {"b.htm", page_upper}}));
}

}  // namespace
