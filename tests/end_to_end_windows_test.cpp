// What only the Windows program shows: its names, attributes and sharing.
#include <windows.h>

#include "end_to_end.h"

namespace {

TEST_F(EndToEnd, ANameOutsideTheAnsiCodePageIsHandled) {
    const std::string name = u8"страница-\u00df-\u4e2d.htm";
    write(name, page_lower);
    ToolResult result = run();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, lines({processing(name)})) << "redirected output is UTF-8";
    EXPECT_EQ(snapshot(), (Snapshot{{name, fixed_lower}}));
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

// Another program holds the page open without sharing deletion, so the
// replacement is refused, retried and finally given up.
TEST_F(EndToEnd, APageThatCannotBeReplacedIsKeptWhole) {
    write("a.htm", page_lower);
    write("held.htm", page_upper);
    HANDLE held = CreateFileW(path("held.htm").wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ToolResult result = run();
    CloseHandle(held);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("pagefix: held.htm: cannot replace: ", 0), 0u) << result.err;
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower}, {"held.htm", page_upper}}));
}

}  // namespace
