// The run against its process: standard streams that are closed, full or
// gone, the files they write to, and stop signals.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "child_process_posix.h"
#include "end_to_end.h"
#include "held_run_linux.h"
#include "posix_setup.h"
#include "traced_run_linux.h"

namespace {

void write_pages(const fs::path& folder, int count) {
    for (int i = 0; i < count; ++i) {
        std::ofstream(folder / ("p" + std::to_string(10000 + i) + ".htm"), std::ios::binary) << "ILBRK";
    }
}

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
        fs::create_directories(folder);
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
        EXPECT_EQ(result.status, 128 + SIGPIPE);
        EXPECT_EQ(result.err, "");
        Snapshot after;
        for (const auto& entry : fs::directory_iterator(folder)) {
            std::ifstream in(entry.path(), std::ios::binary);
            after[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
        }
        std::size_t rewritten = rewritten_prefix(after, static_cast<std::size_t>(c.pages));
        if (c.pages == 3) {
            EXPECT_EQ(rewritten, 3u) << "the one batch was in hand";
        }
    }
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
        blocked = held::wait_for([pid] { return proc::waits_writing(pid, STDOUT_FILENO); }, 60);
        if (!blocked) {
            kill(pid, SIGKILL);
            return;
        }
        kill(pid, SIGTERM);
        ended = held::wait_for([pid] { return held::ended(pid); }, 5);
        if (!ended) kill(pid, SIGKILL);
    };
    ToolResult result = run(stalled);
    close(ends[0]);
    close(ends[1]);
    ASSERT_TRUE(blocked) << "the run never waited on its full output pipe";
    EXPECT_TRUE(ended) << "still running 5 s after SIGTERM";
    EXPECT_EQ(result.status, 128 + SIGTERM);
    EXPECT_LT(rewritten_prefix(snapshot(), count), static_cast<std::size_t>(count));
}

// The first stop finishes the batch in hand; a second one gives it up at
// once: its new files are removed and its pages keep their old content.
// The run is held at its flush, so both signals arrive while the batch is
// still in hand (two different ones, which the kernel does not merge).
TEST_F(EndToEnd, ASecondStopGivesUpTheBatchInHandAtOnce) {
    std::string strace = strace_program();
    if (strace.empty()) GTEST_SKIP() << "needs strace to hold the run at its flush";
    write("a.htm", page_lower);
    write("b.htm", page_upper);
    ToolOptions options;
    options.binary = strace;
    options.child_setup = untraced_leaks_off;
    options.args = held::strace_args("syncfs,fsync", "syncfs,fsync:delay_enter=1500000:when=1");
    bool signalled = false;
    options.while_running = [this, &signalled](int pid, const fs::path&) {
        if (!held::wait_for([this] { return temporary_files_in(root).size() == 2; })) return;
        int tool = held::child_of(pid);
        signalled = tool > 0 && kill(tool, SIGINT) == 0 && kill(tool, SIGTERM) == 0;
    };
    ToolResult result = run(options);
    ASSERT_TRUE(signalled);
    EXPECT_EQ(result.status, 128 + SIGTERM);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", page_lower}, {"b.htm", page_upper}}));
}

// `pagefix > log.htm` and `pagefix 2> log.htm`: the log is where the run
// writes, not a page.
TEST_F(EndToEnd, TheFileThatEitherStreamGoesToIsLeftAlone) {
    const std::string warning = "pagefix: warning: log.htm: this run's own output goes to this file; left as it is";
    for (int stream : {1, 2}) {
        SCOPED_TRACE(stream == 1 ? "standard output" : "standard error");
        write("a.htm", page_lower);
        write("log.htm", "");
        ToolOptions logged;
        fs::path log = path("log.htm");
        logged.child_setup = [stream, log] {
            int fd = open(log.c_str(), O_WRONLY | O_TRUNC);
            if (fd < 0 || dup2(fd, stream) < 0) _exit(125);
            close(fd);
        };
        ToolResult result = run(logged);
        EXPECT_EQ(result.status, 0);
        const std::string progress = lines({processing("a.htm"), processing("log.htm")});
        EXPECT_EQ(stream == 1 ? result.err : result.out, stream == 1 ? lines({warning}) : progress);
        const std::string log_bytes = stream == 1 ? progress : lines({warning});
        EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower}, {"log.htm", log_bytes}}));
    }
}

}  // namespace
