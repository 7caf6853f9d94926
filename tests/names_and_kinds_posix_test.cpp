// Which names in a folder are pages, and what the run does with the other
// kinds of file it meets under such a name: FIFOs, broken links, folders.
#include <sys/stat.h>

#include "end_to_end.h"

namespace {

// Only names that end in .htm, in any letter case, and do not start with a dot count as pages;
// every name here holds ILBRK, so a page is told by its being rewritten to "<br> " and a non-page
// by keeping ILBRK.
TEST_F(EndToEnd, PagesAreTheNamesEndingInHtmInAnyCaseInByteOrder) {
    for (const char* name : {"b.htm", "A.HTM", "c.Htm", "a.html", "a.htm.bak", "a.htmx", ".hidden.htm", "htm"}) {
        write(name, "ILBRK");
    }
    ToolResult result = run();
    EXPECT_EQ(result.status, 0);
    // Processing follows byte order: 'A' sorts before 'b' and 'c', so A.HTM comes first although
    // it was written second.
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
    // These FIFOs have no writer, so opening one for reading would block; the run finishing shows
    // that neither fifo.htm nor the FIFO behind fifo-link.htm was opened.
    ASSERT_EQ(mkfifo(path("fifo.htm").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0644), 0);
    fs::create_symlink("pipe", path("fifo-link.htm"));
    fs::create_symlink("missing.htm", path("gone.htm"));
    fs::create_symlink("sub", path("sub-link.htm"));
    write("sub/keep", "");
    ToolResult result = run();
    // Four names fail, so the status is 1, yet a.htm is still fixed.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, lines({processing("a.htm"), processing("fifo-link.htm"), processing("fifo.htm"),
                                 processing("gone.htm"), processing("sub-link.htm")}));
    EXPECT_EQ(result.err, lines({"pagefix: fifo-link.htm: Not a regular file",
                                 "pagefix: fifo.htm: Not a regular file",
                                 "pagefix: gone.htm: Broken symbolic link",
                                 "pagefix: sub-link.htm: Is a directory"}));
    // The FIFOs, the links and the folder are all left exactly as they were made.
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower}, {"fifo.htm", "special"}, {"pipe", "special"},
                                    {"fifo-link.htm", "link to pipe"},
                                    {"gone.htm", "link to missing.htm"}, {"sub", "folder"},
                                    {"sub/keep", ""}, {"sub-link.htm", "link to sub"}}));
}

}  // namespace
