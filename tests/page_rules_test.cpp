// The run's decisions, on tables: which names are pages, their order, the
// rights a new file may have, the notes, and what a terminal is shown.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "acl_bytes.h"
#include "page_rules.h"
#include "posix_acl.h"

using namespace std::string_literals;

namespace {

// The cases pin the rule: a name is a page when it ends in ".htm" in any mix of case and does not
// begin with a dot. So ".htm" and ".hidden.htm" are hidden, while " .htm" is a page because a
// space is no dot. ".html", ".htm.bak" and ".htm~" fail because the suffix must end the name.
// Bytes outside ASCII before the suffix are allowed.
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
    // Streaming the name labels a failing case; the empty name prints as nothing.
    for (const Case& c : cases) EXPECT_EQ(pagefix::is_page_name(c.name), c.page) << c.name;
}

// page_order returns positions into its argument rather than sorted names, so the test maps them
// back. Plain byte values decide: upper-case letters come before '_', which comes before
// lower-case ones, and a name starting with a byte above 0x7F comes last. "A.HTM" and "a.htm" are
// not folded together.
TEST(PageOrder, IsByteOrderAsStrcmpSorts) {
    std::vector<std::string> names{"b.htm", "B.htm", "a.htm", "\xc3\xa9.htm", "_.htm", "A.HTM"};
    std::vector<std::string> sorted;
    for (std::size_t i : pagefix::page_order(names)) sorted.push_back(names[i]);
    EXPECT_EQ(sorted, (std::vector<std::string>{"A.HTM", "B.htm", "_.htm", "a.htm", "b.htm", "\xc3\xa9.htm"}));
}

// Whether the system must be asked to report changes: the times alone miss
// one made within the step of the file system's clock after the page's last
// change, which is 2 s where times are whole seconds.
TEST(ChangeWatch, IsNeededWhileTheLastChangesClockStepLasts) {
    using pagefix::FileTime;
    // now is 1000 s and 50 ms. With a nanosecond part, a change is watched while it is less than
    // 100 ms old: 999 s 950,000,001 ns is just under 100 ms back and watched, while 999 s
    // 950,000,000 ns is exactly 100 ms back and not. A zero nanosecond part reads as a
    // whole-second time and widens the span: 998 s is watched, 997 s is not.
    const FileTime now{1000, 50'000'000};
    struct Case {
        FileTime changed;
        bool watch;
        const char* why;
    } cases[] = {
        {{900, 1}, false, "changed long ago"},
        {{1000, 1}, true, "changed 50 ms ago"},
        {{999, 950'000'001}, true, "changed just under 100 ms ago, in the second before"},
        {{999, 950'000'000}, false, "changed 100 ms ago"},
        {{999, 50'000'000}, false, "changed a second ago"},
        {{1000, 0}, true, "whole seconds, this second"},
        {{998, 0}, true, "whole seconds, two seconds ago"},
        {{997, 0}, false, "whole seconds, three seconds ago"},
        {{900, 0}, false, "whole seconds, long ago"},
        {{1000, 60'000'000}, true, "changed after the clock's now"},
        {{4'000'000'000'000, 1}, true, "changed far in the future"},
        {{1, 1}, false, "changed far in the past"},
    };
    // A change time after now is watched, even one far ahead of any ordinary clock; a change time
    // far in the past is not.
    for (const Case& c : cases) EXPECT_EQ(pagefix::times_may_hide_a_change(c.changed, now), c.watch) << c.why;
}

// Just before its rename a page must still be the file that was read: any
// one fact that moved means someone else changed it.
TEST(SameState, AnyMovedFactIsAChange) {
    using pagefix::FileState;
    // Positional fields, as the cases below name them: device 8, file 100, size 512, one link,
    // mode 0100644 (a regular file with 0644), owner and group 1000, then the modification and
    // change times.
    const FileState read{8, 100, 512, 1, 0100644, 1000, 1000, {1700000000, 5}, {1700000000, 7}};
    struct Case {
        // A plain function pointer, so each table entry is a captureless lambda that edits one
        // field of a copy.
        void (*change)(FileState&);
        bool same;
        const char* why;
    } cases[] = {
        {[](FileState&) {}, true, "nothing moved"},
        {[](FileState& s) { s.device = 9; }, false, "another device"},
        {[](FileState& s) { s.file = 101; }, false, "another file under the name"},
        {[](FileState& s) { s.size = 513; }, false, "written longer"},
        {[](FileState& s) { s.links = 2; }, false, "a hard link more"},
        {[](FileState& s) { s.mode = 0100600; }, false, "chmod"},
        {[](FileState& s) { s.owner = 0; }, false, "chown"},
        {[](FileState& s) { s.group = 0; }, false, "chgrp"},
        {[](FileState& s) { s.modified.nanoseconds = 6; }, false, "written over in place, same size"},
        {[](FileState& s) { s.modified.seconds = 1700000001; }, false, "written a second later"},
        {[](FileState& s) { s.changed.nanoseconds = 8; }, false, "an attribute or ACL set: only the change time shows it"},
        {[](FileState& s) { s.changed.seconds = 1699999999; }, false, "times set back"},
    };
    // Each case edits a fresh copy of read. The check runs both ways round, so same_state must not
    // depend on which state comes first.
    for (const Case& c : cases) {
        FileState now = read;
        c.change(now);
        EXPECT_EQ(pagefix::same_state(read, now), c.same) << c.why;
        EXPECT_EQ(pagefix::same_state(now, read), c.same) << c.why;
    }
}

// People move between classes when the owner or group changes; nobody may
// end up with a right they did not have.
TEST(KeptMode, OnlyNarrowsWhenOwnerOrGroupCannotBeKept) {
    struct Case {
        unsigned page;
        pagefix::OwnerChange change;  // owner kept, group kept, runner had, new group had
        unsigned expected;
        const char* why;
    } cases[] = {
        {0644, {true, true, 0, 0}, 0644, "everything kept"},
        {06755, {true, true, 0, 0}, 06755, "set-id bits stay with owner and group"},
        {04755, {false, true, 7, 0}, 0755, "set-user-ID goes with the owner"},
        {02775, {true, false, 0, 5}, 0755, "set-group-ID goes with the group, whose rights become others'"},
        {0666, {false, false, 6, 6}, 0666, "a new group gets what everyone else has, no less"},
        {0660, {true, false, 0, 0}, 0600, "a new group gets nothing when others had nothing"},
        {0664, {true, false, 0, 4}, 0644, "others' read is the new group's read"},
        {01644, {false, false, 6, 4}, 01644, "the sticky bit is no right of anyone"},
        {0604, {false, false, 6, 4}, 0600, "members of a denied group, now among others, gain nothing"},
        {0607, {false, false, 7, 7}, 0700, "the page's owner, now among others, gains nothing"},
        {0760, {false, true, 6, 0}, 0660, "the runner, now the owner, keeps its own rights, not the owner's"},
        {0674, {true, false, 0, 5}, 0654, "the new group keeps what it had through an entry of its own"},
        {0467, {false, true, 6, 0}, 0644, "group and others, where the old owner may be now, get no more than it had"},
    };
    // Worked case 0467, with the owner changed and the runner having had 6: the new owner gets the
    // runner's 6, not the old owner's 4. Group 6 and others 7 may now hold the old owner, so each
    // is cut to its 4, giving 0644. In 02775, with the group changed and the new group having had
    // 5, set-group-ID goes and the group's 7 falls to others' 5, giving 0755.
    for (const Case& c : cases) EXPECT_EQ(pagefix::kept_mode(c.page, c.change), c.expected) << c.why;
}

// The first argument is the file's link count; the second is how many of its other names are pages
// still ahead in this run. The names that keep the old content number links minus one minus that:
// for 4 and 1 that is 2. For 2 and 1 it is 0, so that clause is dropped, and a lone other name is
// worded "the other name".
TEST(HardLinkNote, SaysWhatHappensToTheOtherNames) {
    EXPECT_EQ(pagefix::hard_link_note(2, 0),
              "has 2 hard links; this name now has a file of its own, and the other name keeps the old content");
    EXPECT_EQ(pagefix::hard_link_note(3, 0),
              "has 3 hard links; this name now has a file of its own, and the other 2 names keep the old content");
    EXPECT_EQ(pagefix::hard_link_note(2, 1),
              "has 2 hard links; this name now has a file of its own; the other name is a page that this run "
              "comes to later");
    EXPECT_EQ(pagefix::hard_link_note(4, 1),
              "has 4 hard links; this name now has a file of its own; 1 of the other names is a page that this "
              "run comes to later, and 2 keep the old content");
}

TEST(RunLedger, KnowsWhatThisRunWroteAndWhatIsStillOnItsWay) {
    pagefix::RunLedger ledger;
    pagefix::FileId old_file{1, 10}, new_file{1, 11};
    // FileMark's fields, as WrittenFile's cases read them: a flag that FileMark{} leaves off, the
    // change time, the size, the inode generation, and an optional end of a span of change times.
    const pagefix::FileMark left{true, {100, 5}, 42, 7, {}};
    // staged records a file this run is about to replace; settled clears such records, so
    // is_staged answers false afterwards.
    ledger.staged(old_file);
    EXPECT_TRUE(ledger.is_staged(old_file));
    ledger.wrote(new_file, left, "a.htm");
    ledger.settled();
    EXPECT_FALSE(ledger.is_staged(old_file));
    ASSERT_NE(ledger.written(new_file), nullptr);
    EXPECT_EQ(ledger.written(new_file)->page, "a.htm");
    EXPECT_EQ(ledger.written(new_file)->mark.size, 42u);
    // old_file was only staged, never passed to wrote, so written knows nothing of it.
    EXPECT_EQ(ledger.written(old_file), nullptr) << "a second hard link to the old file is still a page";
    // A FileId matches only when both the device and the file number agree.
    EXPECT_EQ(ledger.written({2, 11}), nullptr) << "the same number on another device is another file";
}

// A number this run wrote may go to another file once that one is deleted:
// the file found must be the one the run left.
TEST(WrittenFile, IsTheSameOnlyAsTheRunLeftIt) {
    using pagefix::FileMark;
    const FileMark left{true, {100, 5}, 42, 7, {}};
    // The change time of a file the run wrote, known to be within a span.
    const FileMark spanned{true, {100, 0}, 42, std::nullopt, pagefix::FileTime{100, 9}};
    struct Case {
        FileMark written, found;
        bool same;
        const char* why;
    } cases[] = {
        {left, left, true, "as the run left it"},
        {left, {true, {100, 6}, 42, 7, {}}, false, "changed a nanosecond later"},
        {left, {true, {100, 5}, 43, 7, {}}, false, "another size"},
        {left, {true, {100, 5}, 42, 8, {}}, false, "another generation of the inode, in the same tick"},
        {left, {true, {100, 5}, 42, std::nullopt, {}}, true, "no generation to compare"},
        {{true, {100, 0}, 42, std::nullopt, {}}, {true, {100, 0}, 42, std::nullopt, {}}, true,
         "whole seconds and no generation: as much as can be told"},
        {FileMark{}, left, true, "nothing but the number was kept"},
        {spanned, {true, {100, 0}, 42, std::nullopt, {}}, true, "changed when the span began"},
        {spanned, {true, {100, 3}, 42, std::nullopt, {}}, true, "changed within the span"},
        {spanned, {true, {100, 9}, 42, std::nullopt, {}}, true, "changed as the span ended"},
        {spanned, {true, {100, 10}, 42, std::nullopt, {}}, false, "changed after the run's last change"},
        {spanned, {true, {99, 999999999}, 42, std::nullopt, {}}, false, "changed before the run made the file"},
        {spanned, {true, {100, 3}, 41, std::nullopt, {}}, false, "another size within the span"},
        {left, FileMark{}, true, "nothing but the number is known"},
    };
    // As the cases read: an empty mark on either side matches. Otherwise sizes must agree, and
    // generations are compared only when both are known. A mark with a span end matches any change
    // time from its own time to that end, inclusive, while one without must match to the
    // nanosecond. With the span 100 s 0 ns to 100 s 9 ns, both 100 s 10 ns and 99 s 999,999,999 ns
    // fall outside.
    for (const Case& c : cases) EXPECT_EQ(pagefix::same_written_file(c.written, c.found), c.same) << c.why;
}

// The later names of a file: what the hard-link note counts, found without
// a look at every later page.
TEST(NameIndex, GivesTheLaterPositionsOfAFile) {
    using pagefix::FileId;
    const FileId a{1, 10}, b{1, 11}, other_device{2, 10};
    // Positions hold optional file ids; position 2 has none and appears in no answer.
    pagefix::NameIndex index({a, b, std::nullopt, a, other_device, a});
    struct Case {
        std::size_t index;
        FileId file;
        std::vector<std::size_t> later;
    } cases[] = {
        {0, a, {3, 5}}, {3, a, {5}}, {5, a, {}}, {0, b, {1}}, {1, b, {}}, {0, other_device, {4}}, {0, {9, 9}, {}},
    };
    // later(i, f) returns the positions after i whose id equals f in both device and number.
    // Position i need not hold f itself: later(0, b) finds 1 though position 0 holds a.
    for (const Case& c : cases) {
        EXPECT_EQ(index.later(c.index, c.file), c.later) << c.index << " " << c.file.device << ":" << c.file.file;
    }
}

// A copy made with `cp -al` gives every page of a large folder a second
// name: finding a page's later names must not cost a look at every later
// one. 100,000 names take milliseconds; a scan of the later names would take
// billions of comparisons. Counted in the process's processor time, which a
// busy machine does not inflate.
TEST(NameIndex, FindsLaterNamesWithoutALookAtEveryLaterOne) {
    const std::uint64_t count = 100000;
    std::vector<std::optional<pagefix::FileId>> names;
    // File numbers i % 50,000 give each file exactly two names, 50,000 positions apart.
    for (std::uint64_t i = 0; i < count; ++i) names.push_back(pagefix::FileId{1, i % (count / 2)});
    // std::clock counts this process's processor time, so time spent waiting for the machine is
    // left out.
    std::clock_t start = std::clock();
    pagefix::NameIndex index(names);
    std::size_t found = 0;
    // Only a file's first name has a later one, so the sizes sum to 50,000.
    for (std::size_t i = 0; i < count; ++i) found += index.later(i, *names[i]).size();
    double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    EXPECT_EQ(found, count / 2) << "the first name of each file has one later name";
    EXPECT_LT(seconds, 2.0);
}

// The accepted shape is ".pagefix-", exactly twelve characters, then ".tmp" or ".old". The twelve
// are lower case, since upper case fails. "abcdefgh2018" fails though it has the right length, so
// not every digit may appear. A missing leading dot, another suffix or a trailing '~' fail too.
TEST(TemporaryNames, AreWhatARunLeavesAndNothingElse) {
    struct Case {
        const char* name;
        bool temporary;
    } cases[] = {
        {".pagefix-abcdefgh2345.tmp", true}, {".pagefix-zzzzzzzzzzzz.old", true},
        {".pagefix-abcdefgh2345.htm", false}, {".pagefix-abcdefgh234.tmp", false},
        {".pagefix-abcdefgh23456.tmp", false}, {".pagefix-ABCDEFGH2345.tmp", false},
        {".pagefix-abcdefgh2018.tmp", false}, {"pagefix-abcdefgh2345.tmp", false},
        {".pagefix-abcdefgh2345.tmp~", false}, {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(pagefix::is_temporary_name(c.name), c.temporary) << c.name;
}

// Printable ASCII, a single backslash and well-formed UTF-8 characters other than the listed
// controls pass as they are. Newline, tab and carriage return become \n, \t and \r. Every other
// rejected byte becomes \x and two lower-case hex digits, one escape per byte, so a multi-byte
// control or a cut-off sequence shows all its bytes. The NUL case uses the s suffix so that the
// string keeps its embedded zero.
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

// The id given in the cases below to entries whose tag carries none (owner, owning group, mask,
// others); named user and group entries give their own.
constexpr unsigned any = any_id;

TEST(RunOutput, GoesOutUnbufferedOrOnceEnoughIsHeld) {
    constexpr std::size_t held = pagefix::output_buffer_bytes;
    struct Case {
        bool buffered;
        std::size_t pending;
        bool now;
        const char* why;
    } cases[] = {
        {false, 1, true, "an unbuffered line goes out at once"},
        {true, 1, false, "a buffered line waits"},
        {true, held - 1, false, "one byte short"},
        {true, held, true, "enough held"},
        {true, 3 * held, true, "more than enough"},
    };
    // write_output_now is true for unbuffered output whatever is pending. For buffered output it
    // is true once pending reaches output_buffer_bytes: held - 1 waits, while held and anything
    // larger go out.
    for (const Case& c : cases) EXPECT_EQ(pagefix::write_output_now(c.buffered, c.pending), c.now) << c.why;
}

// Each entry below is a tag, its permission bits and an id.
TEST(PosixAcl, ShowsItsBitsInTheMode) {
    // user::rw- user:65534:r-- group::r-- group:1004:r-x mask::r-x other::---
    std::string page = acl({{0x01, 6, any}, {0x02, 4, 65534}, {0x04, 4, any}, {0x08, 5, 1004}, {0x10, 5, any},
                            {0x20, 0, any}});
    // With a mask, the group bits come from the mask's 5, not the owning group's 4: owner 6, mask
    // 5 and others 0 give 0650.
    EXPECT_EQ(pagefix::acl_mode_bits(page), 0650u) << "the mask stands for the group class";
    // Without a mask, the owning group's entry gives the group bits: 7, 5 and 1 make 0751.
    EXPECT_EQ(pagefix::acl_mode_bits(acl({{0x01, 7, any}, {0x04, 5, any}, {0x20, 1, any}})), 0751u);
}

// Tags: 1 owner, 2 named user, 4 owning group, 8 named group, 16 mask, 32
// others. The page's owner is 1234; the new file's group is 1002.
TEST(PosixAcl, AChangeOfOwnerOrGroupOnlyNarrowsWhatAnyoneMayDo) {
    struct Case {
        const char* why;
        std::string page;
        pagefix::OwnerChange change;  // owner kept, group kept, runner had
        std::string expected;
    } cases[] = {
        {"owner and group kept: the ACL stays as it is, raw entries and all",
         acl({{1, 6, any}, {4, 6, any}, {8, 4, 3002}, {16, 0, any}, {32, 6, any}}), {true, true, 0, 0},
         acl({{1, 6, any}, {4, 6, any}, {8, 4, 3002}, {16, 0, any}, {32, 6, any}})},
        {"the old owner, now outside the owner class, gains nothing through a named group",
         acl({{1, 4, any}, {4, 4, any}, {8, 6, 2001}, {16, 6, any}, {32, 0, any}}), {false, false, 6, 0},
         acl({{1, 6, any}, {4, 0, any}, {8, 6, 2001}, {16, 4, any}, {32, 0, any}})},
        {"members of the new group whom a named group denied gain nothing",
         acl({{1, 6, any}, {2, 6, 1002}, {4, 4, any}, {8, 0, 3001}, {16, 6, any}, {32, 4, any}}), {false, false, 6, 0},
         acl({{1, 6, any}, {2, 6, 1002}, {4, 0, any}, {8, 0, 3001}, {16, 6, any}, {32, 4, any}})},
        {"under a mask of nothing the old group had nothing, and among others it still has nothing",
         acl({{1, 6, any}, {4, 6, any}, {8, 4, 3002}, {16, 0, any}, {32, 6, any}}), {false, false, 6, 0},
         acl({{1, 6, any}, {4, 0, any}, {8, 4, 3002}, {16, 0, any}, {32, 0, any}})},
        {"the new group keeps what its own entry gave it, capped by the old group",
         acl({{1, 7, any}, {4, 4, any}, {8, 5, 1002}, {16, 5, any}, {32, 7, any}}), {false, false, 7, 0},
         acl({{1, 7, any}, {4, 4, any}, {8, 5, 1002}, {16, 5, any}, {32, 4, any}})},
        {"the old owner's own named entry grants no more than it had as the owner",
         acl({{1, 4, any}, {2, 6, 1234}, {4, 0, any}, {16, 6, any}, {32, 0, any}}), {false, true, 6, 0},
         acl({{1, 6, any}, {2, 4, 1234}, {4, 0, any}, {16, 4, any}, {32, 0, any}})},
    };
    for (const Case& c : cases) {
        // kept_acl takes the page's ACL, the change, the page's owner and the new file's group. In
        // the second case the runner's 6 becomes the owner entry and the owning group falls to
        // others' 0. The mask drops from 6 to the old owner's 4, since named group 2001 may hold
        // the old owner: its entry stays 6 but grants at most 4.
        EXPECT_EQ(pagefix::kept_acl(c.page, c.change, 1234, 1002), c.expected) << c.why;
    }
    // Malformed values: empty, cut short, a changed first four bytes, a stray byte after the last
    // entry, and entries with no owning-group entry. Both functions return nullopt for each.
    for (const std::string& bad : {""s, "\x02\0\0"s, "\x01\0\0\0"s + acl({{0x01, 6, any}}).substr(4),
                                   acl({{0x01, 6, any}}) + "x", acl({{0x01, 6, any}, {0x20, 0, any}})}) {
        EXPECT_EQ(pagefix::acl_mode_bits(bad), std::nullopt);
        EXPECT_EQ(pagefix::kept_acl(bad, {false, false, 6, 0}, 1234, 1002), std::nullopt);
    }
}

}  // namespace
