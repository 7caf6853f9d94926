// What the runner may not do: pages and folders it has no right to, and a
// file size limit that fails a write. Each failure keeps the page as it was
// and names what failed.
#include <sys/resource.h>

#include "end_to_end.h"
#include "posix_setup.h"

namespace {

TEST_F(EndToEnd, AFailedWriteLeavesThePageWholeAndNoTemporaryFile) {
    // 5,000 bytes pass the 4,096-byte file size limit set below, while a.htm stays under it and is
    // still rewritten. big.htm must keep every byte, and no hidden file may stay.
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
    // Mode 0440 lets no one write; drop_permission_override makes a root runner meet that too.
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
    // Write and search but no read: the tool can enter the folder but not list it, and that must
    // not pass for an empty folder.
    fs::permissions(root, fs::perms::owner_write | fs::perms::owner_exec);
    ToolOptions user;
    user.child_setup = drop_permission_override;
    ToolResult result = run(user);
    // Rights come back before the checks, so the fixture can still remove the folder if one of
    // them fails.
    fs::permissions(root, fs::perms::owner_all);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, lines({"pagefix: cannot read the current directory: Permission denied"}));
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", page_lower}}));
}

// A failure in a folder other than the current one says which folder.
TEST_F(EndToEnd, AFailureInAnotherFolderNamesThatFolder) {
    write("real/a.htm", page_lower);
    fs::create_directories(path("site"));
    fs::create_symlink("../real/a.htm", path("site/l.htm"));
    // real may be read and entered but not written. The temporary file is made beside the link's
    // target, not the link, so it cannot be created; the message gives real's full resolved path.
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

}  // namespace
