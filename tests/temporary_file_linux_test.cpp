// The new file beside a page: who may read it while it is written, and
// that it goes again when the page is left as it is.
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/capability.h>

#include "end_to_end.h"
#include "posix_setup.h"
#include "traced_run_linux.h"

namespace {

// Until the new file has the page's rights, nobody but its owner may read
// what it holds, whatever the umask.
TEST_F(EndToEnd, ANewFileIsTheOwnersAloneWhileItIsWritten) {
    if (strace_program().empty()) GTEST_SKIP() << "needs strace to hold the run at its write";
    write("a.htm", page_lower);
    fs::permissions(path("a.htm"), fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> seen;
    mode_t mode = 0777;
    TracedRun traced;
    traced.child_setup = [] { umask(0); };
    traced.hold = {"writev"};
    traced.while_held = [&](int) {
        seen = temporary_files_in(root);
        struct stat st {};
        if (seen.size() == 1 && stat((root / seen[0]).c_str(), &st) == 0) mode = st.st_mode & 07777;
    };
    TracedResult result = run_traced(root, traced);
    EXPECT_TRUE(result.held);
    EXPECT_EQ(result.status, 0);
    ASSERT_EQ(seen.size(), 1u) << "the new file exists while it is written";
    EXPECT_EQ(mode & 077, 0u) << std::oct << mode;
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower}}));
}

// In a sticky folder of someone else, the new file given to the page's
// owner may not be removed by the runner; it is taken back first, so a page
// left as it is leaves no new file behind. Root without the right to
// override ownership meets this: it may give the file away, but then not
// set its mode, and the page is left as it is.
TEST_F(EndToEnd, ANewFileGivenToThePagesOwnerIsStillRemoved) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to give files to other users";
    const uid_t folder_owner = 1234;
    fs::create_directories(path("shared"));
    ASSERT_EQ(chown(path("shared").c_str(), folder_owner, folder_owner), 0);
    fs::permissions(path("shared"), fs::perms::all | fs::perms::sticky_bit);
    write("shared/a.htm", page_lower);
    ASSERT_EQ(chown(path("shared/a.htm").c_str(), other_user, other_group), 0);
    ToolOptions without_fowner;
    without_fowner.child_setup = [] {
        if (prctl(PR_CAPBSET_DROP, CAP_FOWNER, 0, 0, 0) != 0) _exit(125);
    };
    ToolResult result = run_tool(path("shared"), without_fowner);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, lines({"pagefix: a.htm: cannot set permissions: Operation not permitted"}));
    EXPECT_EQ(temporary_files_in(path("shared")), std::vector<std::string>{});
    EXPECT_EQ(bytes_of(path("shared/a.htm")), page_lower);
}

}  // namespace
