// What the folder's listing cannot tell on Linux: a file system whose
// entries have no type, and a name that becomes a FIFO after it was listed.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "child_process_posix.h"
#include "end_to_end.h"
#include "posix_setup.h"
#include "traced_run_linux.h"

namespace {

// Every listed entry's type is unknown: the file itself must be asked.
TEST_F(EndToEnd, AFileSystemThatReportsNoEntryTypesStillGetsOneBlockPerFile) {
    ScratchMount ext2(root, "mkfs.ext2 -q -F -O ^filetype -I 128");
    if (!ext2.why_not().empty()) GTEST_SKIP() << ext2.why_not();
    const fs::path& mount_point = ext2.at();
    const std::string two = "</title></head></title></head>";
    write_file(mount_point / "a.htm", two);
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

// A name listed as a page may be given to a FIFO before its turn; opening
// that FIFO would let a waiting writer go and lose what it writes.
TEST_F(EndToEnd, ANameTurnedIntoAFifoAfterTheListingIsNeverOpened) {
    if (strace_program().empty()) GTEST_SKIP() << "needs strace to hold the run after its listing";
    if (!proc::shows_blocked_calls()) GTEST_SKIP() << "needs /proc/PID/syscall to see the run held after its listing";
    write("a.htm", page_lower);
    write("zz.htm", page_lower);
    std::unique_ptr<StartedChild> writer;
    TracedRun held;
    // The second read of the folder is its last; the run waits after it.
    held.hold = {"getdents64"};
    held.hold_when = 2;
    held.hold_on_exit = true;
    held.while_held = [this, &writer](int) {
        fs::remove(path("zz.htm"));
        ASSERT_EQ(mkfifo(path("zz.htm").c_str(), 0644), 0);
        pid_t pid = fork_in_own_group();
        if (pid == 0) {
            int fd = open(path("zz.htm").c_str(), O_WRONLY);
            _exit(fd >= 0 && ::write(fd, "hello", 5) == 5 ? 0 : 1);
        }
        if (pid > 0) writer = std::make_unique<StartedChild>(pid);
    };
    TracedResult result = run_traced(root, held);
    ASSERT_TRUE(result.held) << "the run never waited after its listing";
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
