// What the tool does on every platform, through the built binary.
#include "end_to_end.h"

using namespace std::string_literals;

namespace {

TEST_F(EndToEnd, RewritesEveryPageByteForByte) {
    write("a.htm", page_lower);
    write("b.htm", page_upper);
    write("empty.htm", "");
    // The s suffix keeps the embedded NUL in the std::string. The expected bytes show the
    // mixed-case anchors getting no block, LTSS becoming "   <", and the ILBRK after the NUL
    // staying.
    write("mixed.htm", "</Title></Head>\nLTSS\0ILBRK"s);
    // Only names ending in .htm are processed, so the .txt file is neither announced nor changed.
    write("notes.txt", "ILBRK stays");
    ToolResult result = run();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    expect_lines(result.out, {processing("a.htm"), processing("b.htm"), processing("empty.htm"),
                              processing("mixed.htm")});
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower},
                                    {"b.htm", fixed_upper},
                                    {"empty.htm", ""},
                                    {"mixed.htm", "</Title></Head>\n   <\0ILBRK"s},
                                    {"notes.txt", "ILBRK stays"}}));
}

// A page larger than any before it makes the run's buffer grow; the pages
// around it must not notice.
TEST_F(EndToEnd, APageLargerThanTheBufferSitsBetweenSmallOnes) {
    std::string big = "</title></head>" + std::string(3 << 20, 'x');
    // The run's first buffer would have ended at 2 MiB, so the marker sits across that edge.
    big.replace(2 << 20, 5, "ILBRK");  // where the first buffer would have ended
    big += "LTSS";
    std::string fixed_big = "</title>" + block + "</head>" + big.substr(15);
    // The header insertion shifts everything after it right. "<br> " and "   <" each replace the
    // same number of bytes, so the page's length grows only by that shift.
    fixed_big.replace(187 + (2 << 20), 5, "<br> ");
    fixed_big.replace(fixed_big.size() - 4, 4, "   <");
    write("a.htm", page_lower);
    write("b.htm", big);
    write("c.htm", page_upper);
    ToolResult result = run();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    Snapshot after = snapshot();
    EXPECT_EQ(after["a.htm"], fixed_lower);
    // EXPECT_TRUE is used so that a failure does not print two strings of over 3 MiB.
    EXPECT_TRUE(after["b.htm"] == fixed_big) << "the large page differs";
    EXPECT_EQ(after["c.htm"], fixed_upper);
}

TEST_F(EndToEnd, ASecondRunOnlyFillsFurtherAnchors) {
    write("one.htm", page_lower);
    write("two.htm", "</title></head></TITLE></HEAD>");
    ASSERT_EQ(run().status, 0);
    Snapshot first = snapshot();
    ASSERT_EQ(run().status, 0);
    Snapshot second = snapshot();
    // A page that has already been rewritten stays byte-equal when the tool runs on it again.
    EXPECT_EQ(second["one.htm"], first["one.htm"]);
    // After two runs, each anchor pair in two.htm carries one block and never two.
    EXPECT_EQ(second["two.htm"], "</title>" + block + "</head></TITLE>" + block + "</HEAD>");
}

TEST_F(EndToEnd, AFolderWithoutPagesIsLeftAlone) {
    write("notes.txt", "GTSS");
    // The page in the subfolder is not found, so the search covers only the current folder.
    write("sub/inner.htm", "ILBRK");
    ToolResult result = run();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, lines({"No *.htm files in current directory!"}));
    EXPECT_EQ(result.err, "");
    // In a Snapshot, a folder shows up with the value "folder".
    EXPECT_EQ(snapshot(), (Snapshot{{"notes.txt", "GTSS"}, {"sub", "folder"}, {"sub/inner.htm", "ILBRK"}}));
}

TEST_F(EndToEnd, HelpAndVersionTouchNothing) {
    write("a.htm", page_lower);
    std::vector<std::string> flags{"--help", "-h", "--version"};
#ifdef _WIN32
    flags.insert(flags.end(), {"/?", "-?"});  // what a Windows user tries first
#endif
    for (const std::string& flag : flags) {
        ToolResult result = run_with({flag});
        EXPECT_EQ(result.status, 0) << flag;
        EXPECT_EQ(result.err, "") << flag;
        EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", page_lower}})) << flag;
        // "pagefix " PAGEFIX_VERSION joins adjacent string literals, so the macro must be a string
        // literal.
        EXPECT_NE(result.out.find(flag == "--version" ? "pagefix " PAGEFIX_VERSION : "Usage: pagefix"),
                  std::string::npos)
            << result.out;
    }
}

TEST_F(EndToEnd, AFolderNamedLikeAPageIsReportedAndTheRunGoesOn) {
    write("a.htm", page_lower);
    // Writing inside x.htm makes x.htm a folder, which matches *.htm.
    write("x.htm/inner.htm", "ILBRK");
    write("z.htm", page_upper);
    ToolResult result = run();
    // The folder makes the status 1, yet z.htm is still rewritten.
    EXPECT_EQ(result.status, 1);
    expect_lines(result.out, {processing("a.htm"), processing("x.htm"), processing("z.htm")});
    EXPECT_EQ(result.err, lines({"pagefix: x.htm: Is a directory"}));
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower}, {"x.htm", "folder"},
                                    {"x.htm/inner.htm", "ILBRK"}, {"z.htm", fixed_upper}}));
}

TEST_F(EndToEnd, ErrorLinesFollowTheirPageInOneStream) {
    write("a.htm", page_lower);
    // This empty file only serves to make the folder x.htm.
    write("x.htm/keep", "");
    write("z.htm", page_upper);
    ToolOptions merged;
    merged.merge_streams = true;
    std::vector<std::string> got = split_lines(run(merged).out);
    // There are four lines: three processing lines and one error.
    ASSERT_EQ(got.size(), 4u);
    auto error = std::find(got.begin(), got.end(), "pagefix: x.htm: Is a directory");
    ASSERT_NE(error, got.end());
    // The error is not the first line, so error - 1 points to a real line.
    ASSERT_NE(error, got.begin());
    EXPECT_EQ(*(error - 1), processing("x.htm"));
}

}  // namespace
