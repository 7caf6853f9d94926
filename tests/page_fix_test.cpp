// The byte transform on tables of pages: input, expected output, and why.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "page_fix.h"
#include "reference_fix.h"

using namespace std::string_literals;
using pagefix::fixed_page;

namespace {

const std::string block(pagefix::style_block);

struct Case {
    std::string input;
    std::string expected;
    const char* why;
};

// Every case is checked against both the fast fixed_page and reference_fixed_page, so one table
// pins down both.
void check_table(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(fixed_page(c.input), c.expected) << c.why;
        EXPECT_EQ(reference_fixed_page(c.input), c.expected) << "reference: " << c.why;
    }
}

TEST(StyleBlock, IsTheSevenLinesWithBareLineFeeds) {
    EXPECT_EQ(block,
              "<style type=\"text/css\">\n<!--\n"
              "body         { font-family: Verdana; font-size: 10pt }\n"
              "td           { font-family: Verdana; font-size: 10pt }\n"
              "a            { font-weight: bold }\n"
              "-->\n</style>\n");
    // 187 bytes only holds with a bare line feed at each line end; a CR before each one would make
    // it longer.
    EXPECT_EQ(block.size(), 187u);
}

// Each replacement keeps the length of the marker: ILBRK (5) becomes "<br> " (5), GTSS (4) becomes
// ">   ", and LTSS becomes "   <".
TEST(Markers, AreReplacedByTextOfTheSameLength) {
    check_table({
        {"", "", "an empty page stays empty"},
        {"plain text", "plain text", "a page without markers is unchanged"},
        {"aILBRKb", "a<br> b", "ILBRK becomes a line break and a space"},
        {"ILBRKILBRK", "<br> <br> ", "two in a row become two breaks"},
        {"GTSSS", ">   S", "GTSS followed by an S"},
        {"xLTSS", "x   <", "LTSS after a letter"},
        {"ILBRKGTSSLTSS", "<br> >      <", "all three, side by side"},
        {"<aGTSSLTSSb>", "<a>      <b>", "markers inside tags are replaced too"},
        {"ilbrk gtss ltss IlBrK", "ilbrk gtss ltss IlBrK", "searches are case-sensitive"},
        {"ILBR GTS LTS", "ILBR GTS LTS", "a partial marker is not a marker"},
        {"GTSSTSS", ">   TSS", "the text after a replacement is not searched again for the same marker"},
        {"LGTSS", "L>   ", "a marker inside a longer run of capitals"},
        {"ILBRK\r\nGTSS\r\n", "<br> \r\n>   \r\n", "CR LF line ends are kept"},
        {"ILBRK"s + '\0' + "GTSS", "<br> "s + '\0' + "GTSS", "nothing after the first zero byte is searched"},
        {"\0ILBRK"s, "\0ILBRK"s, "a page that starts with a zero byte is kept whole"},
    });
}

// The lowercase anchor is looked for first, and the uppercase one only when there is no lowercase
// one. Markers are replaced before the search, so "LTSS/title></head>" turns into an anchor.
TEST(StyleBlock, GoesBehindTheFirstClosingTitleTagOfAnAnchor) {
    const std::string lower = "</title></head>";
    const std::string upper = "</TITLE></HEAD>";
    check_table({
        {"<title>t" + lower + "body", "<title>t</title>" + block + "</head>body", "the lowercase anchor"},
        {"<TITLE>t" + upper, "<TITLE>t</TITLE>" + block + "</HEAD>", "the uppercase anchor alone"},
        {upper + lower, upper + "</title>" + block + "</head>", "the lowercase anchor wins even after an uppercase one"},
        {lower + lower, "</title>" + block + "</head>" + lower, "only the first anchor receives the block"},
        {"</Title></Head>", "</Title></Head>", "mixed case is no anchor"},
        {"</title>\n</head>", "</title>\n</head>", "an anchor split over two lines is no anchor"},
        {"</title></head", "</title></head", "a truncated anchor is no anchor"},
        {"xLTSS/title></head>", "x   </title>" + block + "</head>", "LTSS completes an anchor in its pass"},
        {"GTSS" + lower, ">   </title>" + block + "</head>", "markers are replaced before the anchor search"},
        {"a\0"s + lower, "a\0"s + lower, "an anchor after a zero byte is not found"},
        {lower + "\0ILBRK"s, "</title>" + block + "</head>\0ILBRK"s, "bytes after the zero byte are still written"},
    });
}

// After one run, the block stands between </title> and </head>, so that anchor is gone. A page
// with both anchors gets the uppercase one filled on its second run.
TEST(StyleBlock, ASecondRunAddsNothingToAPageWithOneAnchor) {
    std::string once = fixed_page("<head><title>x</title></head>ILBRK");
    EXPECT_EQ(fixed_page(once), once);
    std::string two = fixed_page("</title></head></TITLE></HEAD>");
    EXPECT_EQ(fixed_page(two), "</title>" + block + "</head></TITLE>" + block + "</HEAD>");
}

// Pages built from pieces that make markers and anchors meet in every way;
// the fast transform must agree with the plain one on each.
TEST(FastTransform, AgreesWithThePlainRulesOnMixedPages) {
    // The fragments can join into whole markers or anchors, for example "ILBR" and "K", or "<" and
    // "/title></head>".
    const char* pieces[] = {"ILBRK", "ILBR", "K", "GTSS", "GT", "SS", "LTSS", "L", "T", "S",
                            "</title></head>", "</TITLE></HEAD>", "/title></head>", "<",
                            "</title>", "</head>", "x", "\r\n", "\0"};
    // A fixed seed makes every round repeat exactly, so a failing page can be reproduced.
    std::mt19937 random(12345);
    for (int round = 0; round < 20000; ++round) {
        std::string page;
        int count = static_cast<int>(random() % 12);
        for (int i = 0; i < count; ++i) {
            const char* piece = pieces[random() % std::size(pieces)];
            // The "\0" entry reads as an empty C string, so it is turned into one zero byte here;
            // std::string(piece) would add nothing.
            page += *piece ? std::string(piece) : std::string(1, '\0');
        }
        ASSERT_EQ(fixed_page(page), reference_fixed_page(page)) << "page: " << page;
    }
}

}  // namespace
