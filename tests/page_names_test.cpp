// Which names are pages, their order, and which name a page is replaced
// through where names mislead: tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "page_names.h"

namespace {

using pagefix::NameEvidence;
using pagefix::ReplaceThrough;

TEST(PageNames, EndInHtmInAnyCaseAndAreNotHidden) {
    struct Case {
        const char* name;
        bool page;
    } cases[] = {
        {"a.htm", true},      {"INDEX.HTM", true},   {"c.hTm", true},       {"x.y.htm", true},
        {" .htm", true},      {".htm", false},       {".hidden.htm", false}, {"htm", false},
        {"a.html", false},    {"a.htmx", false},     {"a.htm.bak", false},   {"a.htm~", false},
        {"a.ht", false},      {"", false},           {"\xc3\xa9.htm", true},
    };
    for (const Case& c : cases) EXPECT_EQ(pagefix::is_page_name(c.name), c.page) << c.name;
}

TEST(PageOrder, IsByteOrderAsStrcmpSorts) {
    std::vector<std::string> names{"b.htm", "B.htm", "a.htm", "\xc3\xa9.htm", "_.htm", "A.HTM"};
    std::vector<std::string> sorted;
    for (std::size_t i : pagefix::page_order(names)) sorted.push_back(names[i]);
    EXPECT_EQ(sorted, (std::vector<std::string>{"A.HTM", "B.htm", "_.htm", "a.htm", "b.htm", "\xc3\xa9.htm"}));
}

// Only a regular file is a page; a folder is told apart, as the system
// words it, from every other kind.
TEST(PageKinds, OnlyARegularFileIsAPage) {
    using pagefix::EntryKind;
    const std::pair<EntryKind, const char*> cases[] = {
        {EntryKind::regular, nullptr},           {EntryKind::directory, "Is a directory"},
        {EntryKind::link, "Not a regular file"}, {EntryKind::other, "Not a regular file"},
        {EntryKind::unknown, "Not a regular file"},
    };
    for (const auto& [kind, why] : cases) {
        std::optional<std::string> failure = pagefix::not_a_page(kind);
        EXPECT_EQ(failure.value_or(""), why ? why : "") << static_cast<int>(kind);
        EXPECT_EQ(failure.has_value(), why != nullptr) << static_cast<int>(kind);
    }
}

// The search matches a long name, or its 8.3 short name (which keeps three
// letters of the last ending), against "*.htm": where the volume has short
// names, a.html is found by A~1.HTM.
TEST(WindowsNames, AreFoundByTheSearchForHtmByTheirLongOrShortName) {
    struct Case {
        const wchar_t* name;
        const wchar_t* short_name;
        bool found;
    } cases[] = {
        {L"a.htm", L"", true},           {L"B.HTM", L"", true},            {L".dot.htm", L"DOTHTM~1.HTM", true},
        {L".htm", L"", true},            {L"x.y.hTm", L"XYHTM~1.HTM", true}, {L"a.html", L"A~1.HTM", true},
        {L"c.htm~", L"C~1.HTM", true},   {L"a.html", L"", false},          {L"f.htm.bak", L"FHTM~1.BAK", false},
        {L"g.ht", L"", false},           {L"htm", L"", false},             {L"a.htm ", L"", false},
        {L"\u00e9.htm", L"", true},      {L"", L"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(pagefix::matches_page_search(c.name, c.short_name), c.found) << c.name;
}

// Opening a listed name must give the file listed under it, or the file
// this run wrote in its place; a link leads elsewhere by design, and a
// listing that tells no number checks nothing.
TEST(WindowsNames, OpenAnotherFileWhereTheListedNumberDiffers) {
    using pagefix::EntryKind;
    const std::optional<std::uint64_t> none;
    struct Case {
        EntryKind kind;
        std::uint64_t listed, opened;
        std::optional<std::uint64_t> replaced;  // the file that the opened one replaced in this run
        bool other;
    } cases[] = {
        {EntryKind::regular, 43, 43, none, false},
        {EntryKind::regular, 43, 44, none, true},
        {EntryKind::regular, 43, 90, 44, true},   // a\351.htm, after A\351.htm was rewritten
        {EntryKind::regular, 43, 90, 43, false},  // a Unix link to a page rewritten before it
        {EntryKind::link, 43, 44, none, false},
        {EntryKind::regular, 0, 44, none, false},
        {EntryKind::regular, ~std::uint64_t(0), 44, none, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pagefix::opens_another_file(c.kind, c.listed, c.opened, c.replaced), c.other)
            << c.listed << " " << c.opened;
    }
}

TEST(WindowsNames, ClashWhenListedTwiceOrFoldingAlike) {
    // Wine lists two Linux names that are not UTF-8 as the same text.
    std::vector<std::wstring> names = {L"a.htm", L"\xfffd.htm", L"a.htm.", L"b.htm", L"\xfffd.htm", L"a.htm ",
                                       L"A.htm"};
    std::vector<pagefix::NameClash> clashes = pagefix::name_clashes(names);
    ASSERT_EQ(clashes.size(), names.size());
    std::vector<bool> repeated;
    std::vector<std::vector<std::size_t>> aliases;
    for (const auto& clash : clashes) {
        repeated.push_back(clash.repeated);
        aliases.push_back(clash.aliases);
    }
    EXPECT_EQ(repeated, (std::vector<bool>{false, true, false, false, true, false, false}));
    EXPECT_EQ(aliases, (std::vector<std::vector<std::size_t>>{{2, 5}, {}, {0, 5}, {}, {}, {0, 2}, {}}))
        << "letter case is no clash: a case-sensitive folder holds both";
}

// The cases that Wine shows: a page `a.htm.` and a link `a.htm` to it (the
// reported path of both is a.htm); a page `b.htm ` (reported as b.htm,
// which does not exist); a link to `x*y` (a name Windows cannot open).
TEST(WindowsNames, AreReplacedOnlyThroughANameThatLeadsToTheFileAndNoLink) {
    struct Case {
        NameEvidence evidence;
        ReplaceThrough through;
        const char* what;
    } cases[] = {
        {{false, true, false, true, false}, ReplaceThrough::listed_name, "a plain page"},
        {{false, true, false, true, true}, ReplaceThrough::none, "a.htm, a link to a.htm. that folds to it"},
        {{false, false, true, true, false}, ReplaceThrough::none, "a.htm. with the link a.htm to it"},
        {{false, false, true, false, false}, ReplaceThrough::listed_name, "b.htm , reported without its space"},
        {{false, false, true, false, true}, ReplaceThrough::none, "b.htm  with another name that folds alike"},
        {{false, false, false, true, false}, ReplaceThrough::final_name, "a link to a file elsewhere"},
        {{false, false, false, true, true}, ReplaceThrough::final_name, "a link, with aliases of its own name"},
        {{false, false, false, false, false}, ReplaceThrough::none, "a link to x*y, a name that cannot be opened"},
        {{true, true, false, true, false}, ReplaceThrough::none, "a name listed twice"},
        {{false, true, false, true, false, true}, ReplaceThrough::none, "a name that opens another file"},
    };
    for (const Case& c : cases) {
        pagefix::ReplaceDecision decision = pagefix::replace_through(c.evidence);
        EXPECT_EQ(decision.through, c.through) << c.what;
        EXPECT_EQ(decision.reason.empty(), c.through != ReplaceThrough::none) << c.what;
        if (c.through == ReplaceThrough::none) {
            EXPECT_NE(decision.reason.find("; left as it is"), std::string::npos) << decision.reason;
        }
    }
}

}  // namespace
