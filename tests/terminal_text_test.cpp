// What a terminal is shown of a line: controls and bytes that are not UTF-8
// escaped, everything else as it is.
#include <gtest/gtest.h>

#include <string>

#include "terminal_text.h"

using namespace std::string_literals;

namespace {

TEST(TerminalLines, ShowControlCharactersEscaped) {
    struct Case {
        std::string line, shown;
    } cases[] = {
        {"Processing a.htm...", "Processing a.htm..."},
        {"a\nProcessing forged.htm...", "a\\nProcessing forged.htm..."},
        {"x\x1b[2Jy", "x\\x1b[2Jy"},
        {"tab\there\rcr", "tab\\there\\rcr"},
        {"C:\\sit\xc3\xa9\\a.htm", "C:\\sit\xc3\xa9\\a.htm"},  // a path's separators are no controls
        {"del\x7f", "del\\x7f"},
        {"\xc3\xa9t\xc3\xa9 \xe4\xb8\xad", "\xc3\xa9t\xc3\xa9 \xe4\xb8\xad"},
        {"c1 \xc2\x9b" "2J", "c1 \\xc2\\x9b2J"},
        {"bad \xff\xfe", "bad \\xff\\xfe"},
        {"cut \xe4\xb8", "cut \\xe4\\xb8"},
        {"nul\0x"s, "nul\\x00x"},
        // Bidirectional controls reorder what follows: "a<RLO>mth.exe" would show as "aexe.htm".
        {"a\xe2\x80\xaemth.exe", "a\\xe2\\x80\\xaemth.exe"},
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad"},
        {"\xe2\x81\xa6x\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\xe2\\x81\\xa6x\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9"},
        {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xd8\\x9c"},
        // Their neighbours are ordinary characters.
        {"\xe2\x80\x8d\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b\xf0\x9f\x98\x80",
         "\xe2\x80\x8d\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b\xf0\x9f\x98\x80"},
        // Controls in disguise (overlong forms), surrogates and values beyond Unicode are not UTF-8.
        {"\xc0\x8a \xe0\x82\x9b", "\\xc0\\x8a \\xe0\\x82\\x9b"},
        {"\xed\xa0\x80 \xf4\x90\x80\x80", "\\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80"},
    };
    for (const Case& c : cases) EXPECT_EQ(pagefix::escaped_for_terminal(c.line), c.shown) << c.line;
}

}  // namespace
