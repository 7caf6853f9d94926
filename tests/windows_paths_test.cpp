// How Windows reads a path that is not given as it is: tables.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "windows_paths.h"

namespace {

using pagefix::Misreading;

// Trailing dots and spaces are stripped in any mix, so "c.htm. ." folds to "c.htm", while leading
// ones stay, as " d.htm" and ".e.htm" show; a name of dots only, "...", folds to the empty name,
// as the empty name does.
TEST(WindowsPaths, FoldLikeWindowsPathsWithoutTrailingDotsAndSpaces) {
    struct Case {
        const wchar_t* name;
        const wchar_t* folded;
    } cases[] = {
        {L"a.htm", L"a.htm"},   {L"a.htm.", L"a.htm"}, {L"b.htm ", L"b.htm"}, {L"c.htm. .", L"c.htm"},
        {L" d.htm", L" d.htm"}, {L".e.htm", L".e.htm"}, {L"...", L""},       {L"", L""},
    };
    // The name is streamed after each check so that a failing case can be told from the test's
    // output.
    for (const Case& c : cases) EXPECT_EQ(pagefix::folded_name(c.name), c.folded) << c.name;
}

// Each name before a separator loses one trailing dot, the last one every
// trailing dot and space; a last name that is a device's opens the device.
// Under Wine, `..\sp \` reaches `sp ` and `..\con\sub` reaches con\sub.
TEST(WindowsPaths, ANameThatWindowsReadsOtherwiseIsFound) {
    // Where `written` is nullptr the case expects no Misreading at all, so its `kind` and `read`
    // are never compared and only fill the row.
    struct Case {
        const wchar_t* path;
        const wchar_t* written;  // nullptr: every name is read as written
        Misreading::Kind kind;
        const wchar_t* read;
    } cases[] = {
        {L"site", nullptr, Misreading::trailing, L""},
        {L"..\\both", nullptr, Misreading::trailing, L""},
        {L"C:\\web\\site\\", nullptr, Misreading::trailing, L""},
        {L".", nullptr, Misreading::trailing, L""},
        {L"..\\..", nullptr, Misreading::trailing, L""},
        {L"", nullptr, Misreading::trailing, L""},
        {L"..\\sp \\", nullptr, Misreading::trailing, L""},
        {L"..\\con\\sub", nullptr, Misreading::trailing, L""},
        {L"..\\con\\", nullptr, Misreading::trailing, L""},
        {L"\\\\?\\C:\\web\\both.", nullptr, Misreading::trailing, L""},
        {L"\\\\?\\C:\\web\\con", nullptr, Misreading::trailing, L""},
        {L"\\\\server\\share\\con", nullptr, Misreading::trailing, L""},
        {L"\\\\.\\C:\\web\\nul", nullptr, Misreading::trailing, L""},
        {L"C:", nullptr, Misreading::trailing, L""},
        {L"C:\\", nullptr, Misreading::trailing, L""},
        {L"console", nullptr, Misreading::trailing, L""},
        {L"com10", nullptr, Misreading::trailing, L""},
        // Names no folder can have: the system says there is none.
        {L"..\\my site\" ..\\bt", nullptr, Misreading::trailing, L""},
        {L"..\\x.\\my site\"", nullptr, Misreading::trailing, L""},
        {L"x?.", nullptr, Misreading::trailing, L""},
        {L"*. ", nullptr, Misreading::trailing, L""},
        {L"a|b\\con", nullptr, Misreading::trailing, L""},
        {L"<con>", nullptr, Misreading::trailing, L""},
        {L"tab\t.", nullptr, Misreading::trailing, L""},
        {L"//?/C:/web/site.", L"site.", Misreading::trailing, L"site"},
        {L"site.", L"site.", Misreading::trailing, L"site"},
        {L"..\\both.", L"both.", Misreading::trailing, L"both"},
        {L"..\\sp ", L"sp ", Misreading::trailing, L"sp"},
        {L"..\\only.\\", L"only.", Misreading::trailing, L"only"},
        {L"../only./", L"only.", Misreading::trailing, L"only"},
        {L"..\\x.\\site", L"x.", Misreading::trailing, L"x"},
        {L"..\\x..\\site", L"x..", Misreading::trailing, L"x."},
        {L"C:\\web\\site. .", L"site. .", Misreading::trailing, L"site"},
        {L"..\\...", L"...", Misreading::trailing, L""},
        {L"\\\\server\\share\\site.", L"site.", Misreading::trailing, L"site"},
        {L"\\\\.\\C:\\web.\\site", L"web.", Misreading::trailing, L"web"},
        {L"D:site.", L"site.", Misreading::trailing, L"site"},
        {L"..\\con", L"con", Misreading::device, L"CON"},
        {L"C:\\web\\NUL", L"NUL", Misreading::device, L"NUL"},
        {L"prn", L"prn", Misreading::device, L"PRN"},
        {L"..\\aux", L"aux", Misreading::device, L"AUX"},
        {L"..\\lpt1", L"lpt1", Misreading::device, L"LPT1"},
        {L"..\\Com9", L"Com9", Misreading::device, L"COM9"},
        {L"..\\com\u00b2", L"com\u00b2", Misreading::device, L"COM\u00b2"},
        {L"..\\conin$", L"conin$", Misreading::device, L"CONIN$"},
        {L"..\\CONOUT$", L"CONOUT$", Misreading::device, L"CONOUT$"},
        {L"..\\CON.x", L"CON.x", Misreading::device, L"CON"},
        {L"..\\con .x", L"con .x", Misreading::device, L"CON"},
        {L"..\\con.", L"con.", Misreading::device, L"CON"},
        {L"..\\nul:", L"nul:", Misreading::device, L"NUL"},
    };
    for (const Case& c : cases) {
        std::optional<Misreading> found = pagefix::misread_name(c.path);
        // ASSERT ends the whole test at the first case where a misreading is found that should not
        // be, or missed, so later cases go unchecked after such a failure.
        ASSERT_EQ(found.has_value(), c.written != nullptr) << c.path;
        // Cases that rightly find nothing have no fields to compare.
        if (!found) continue;
        // Only the name that misreads is reported, not the whole path: for "..\x..\site" it is
        // "x..", which as a name before a separator loses one dot and is read as "x.".
        EXPECT_EQ(found->written, c.written) << c.path;
        EXPECT_EQ(found->kind, c.kind) << c.path;
        // A device is read in upper case whatever its spelling and with anything after a dot,
        // space or colon dropped: "Com9" is read as COM9, and "con .x" and "nul:" as CON and NUL.
        EXPECT_EQ(found->read, c.read) << c.path;
    }
}

TEST(WindowsPaths, TheReasonSaysHowTheNameIsReadAndWhatReachesTheFolder) {
    // Every reason ends with this same tail, whatever the kind.
    const std::string way = "; a full path that begins with \\\\?\\ reaches the folder as it is named";
    EXPECT_EQ(pagefix::misread_reason(Misreading::trailing, "both.", "both"),
              "Windows reads the name \"both.\" as \"both\"" + way);
    // An empty reading is not quoted as "" but told as no name at all.
    EXPECT_EQ(pagefix::misread_reason(Misreading::trailing, "...", ""),
              "Windows reads the name \"...\" as no name at all" + way);
    // For a device the reason names the device as read, in upper case, not as written.
    EXPECT_EQ(pagefix::misread_reason(Misreading::device, "con.x", "CON"),
              "Windows reads the name \"con.x\" as the device CON" + way);
}

TEST(WindowsPaths, ANetworkPathIsToldFromADrivesAndADevicesPath) {
    struct Case {
        const wchar_t* path;
        bool network;
    } cases[] = {
        {L"\\\\server\\share", true},
        {L"//server/share/site", true},
        {L"\\\\", true},
        {L"\\\\?\\UNC\\server\\share", true},
        {L"\\\\.\\unc\\server", true},
        {L"\\\\.\\nul", false},
        {L"\\\\?\\C:\\web", false},
        {L"//./C:/web", false},
        {L"\\\\?\\UNCLE", false},
        {L"C:\\web", false},
        {L"\\web", false},
        {L"site", false},
    };
    for (const Case& c : cases) EXPECT_EQ(pagefix::network_path(c.path), c.network) << c.path;
}

// The names after the root, each with the folder that holds it, so that
// each can be looked for in that folder's listing.
TEST(WindowsPaths, ThePathsNamesAreEachTakenWithTheFolderThatHoldsThem) {
    using Names = std::vector<std::pair<std::wstring, std::wstring>>;
    // Each expected pair is (folder, name), the folder keeping the path's root prefix and its own
    // trailing separator.
    struct Case {
        const wchar_t* path;
        Names names;
    } cases[] = {
        {L"\\\\?\\C:\\web\\site\\", {{L"\\\\?\\C:\\", L"web"}, {L"\\\\?\\C:\\web\\", L"site"}}},
        {L"\\\\?\\C:\\web\\site", {{L"\\\\?\\C:\\", L"web"}, {L"\\\\?\\C:\\web\\", L"site"}}},
        {L"\\\\?\\UNC\\server\\share\\web\\", {{L"\\\\?\\UNC\\server\\share\\", L"web"}}},
        {L"\\\\?\\Volume{1}\\web\\", {{L"\\\\?\\Volume{1}\\", L"web"}}},
        {L"\\\\?\\C:\\", {}},
        {L"\\\\?\\UNC\\server\\share\\", {}},
        {L"C:\\web\\", {}},
    };
    for (const Case& c : cases) {
        Names got;
        // The steps are copied into plain pairs so that one EXPECT_EQ compares, and prints, the
        // whole list.
        for (const pagefix::NameOnWay& step : pagefix::names_on_way(c.path)) got.emplace_back(step.folder, step.name);
        EXPECT_EQ(got, c.names) << c.path;
    }
}

// Wine lists the Linux names d\351 and d\350 both as d\uFFFD, and enters
// whichever it meets first; with Site and site, it enters the one written
// exactly, and for SITE whichever it meets first.
TEST(WindowsPaths, ANameThatMayLeadToAnotherFolderIsUnclear) {
    struct Case {
        // The counts are how many listed names equal the name exactly and how many equal it
        // ignoring letter case, as the message below prints them.
        pagefix::NameMatches matches;
        const char* why;  // nullptr: the name leads to one folder
    } cases[] = {
        {{1, 1}, nullptr},
        {{1, 2}, nullptr},
        {{0, 1}, nullptr},
        {{0, 0}, nullptr},  // a name the listing does not show tells nothing
        {{2, 2}, "the name \"x\" on its way is listed more than once in its folder, and which one is meant cannot be told"},
        {{0, 2}, "the name \"x\" on its way answers to several names that differ only in letter case; give it as it is "
                 "written"},
    };
    for (const Case& c : cases) {
        // An exact count above one is unclear whatever the case-blind count; with no exact match,
        // several case-blind ones are unclear; one exact match with two case-blind ones, {1, 2},
        // is clear.
        std::optional<std::string> why = pagefix::unclear_name("x", c.matches);
        // value_or("(none)") lets an absent and a present reason be compared in one EXPECT_EQ.
        EXPECT_EQ(why.value_or("(none)"), c.why ? c.why : "(none)") << c.matches.exact << " " << c.matches.ignoring_case;
    }
}

}  // namespace
