// That a file is rewritten once per run: the ledger, the later names of a
// file, and the hard-link note.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "run_ledger.h"

namespace {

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
    const pagefix::FileMark left{true, {100, 5}, 42, 7, {}};
    ledger.staged(old_file);
    EXPECT_TRUE(ledger.is_staged(old_file));
    ledger.wrote(new_file, left, "a.htm");
    ledger.batch_committed();
    EXPECT_FALSE(ledger.is_staged(old_file));
    ASSERT_NE(ledger.written(new_file), nullptr);
    EXPECT_EQ(ledger.written(new_file)->page, "a.htm");
    EXPECT_EQ(ledger.written(new_file)->mark.size, 42u);
    EXPECT_EQ(ledger.written(old_file), nullptr) << "a second hard link to the old file is still a page";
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
    for (const Case& c : cases) EXPECT_EQ(pagefix::same_written_file(c.written, c.found), c.same) << c.why;
}

// The later names of a file: what the hard-link note counts, found without
// a look at every later page.
TEST(NameIndex, GivesTheLaterPositionsOfAFile) {
    using pagefix::FileId;
    const FileId a{1, 10}, b{1, 11}, other_device{2, 10};
    pagefix::NameIndex index({a, b, std::nullopt, a, other_device, a});
    struct Case {
        std::size_t index;
        FileId file;
        std::vector<std::size_t> later;
    } cases[] = {
        {0, a, {3, 5}}, {3, a, {5}}, {5, a, {}}, {0, b, {1}}, {1, b, {}}, {0, other_device, {4}}, {0, {9, 9}, {}},
    };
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
    for (std::uint64_t i = 0; i < count; ++i) names.push_back(pagefix::FileId{1, i % (count / 2)});
    std::clock_t start = std::clock();
    pagefix::NameIndex index(names);
    std::size_t found = 0;
    for (std::size_t i = 0; i < count; ++i) found += index.later(i, *names[i]).size();
    double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    EXPECT_EQ(found, count / 2) << "the first name of each file has one later name";
    EXPECT_LT(seconds, 2.0);
}

// Where the file system stamps with this system's clock, the rename's change
// time lies between the second the new file was made in and the clock now.
TEST(WrittenFile, TheClockStandsInForItsChangeTimeOnlyWhereItStampedIt) {
    using pagefix::FileTime;
    const FileTime made{100, 500}, after{100, 900};
    auto by_clock = pagefix::mark_by_clock(true, made, after, 42, 7);
    ASSERT_TRUE(by_clock);
    EXPECT_EQ(by_clock->changed, (FileTime{100, 0})) << "the whole second: some keep no more";
    ASSERT_TRUE(by_clock->changed_by);
    EXPECT_EQ(*by_clock->changed_by, after);
    EXPECT_EQ(by_clock->size, 42u);
    EXPECT_EQ(by_clock->generation, std::optional<std::uint64_t>(7));
    EXPECT_FALSE(pagefix::mark_by_clock(false, made, after, 42, 7)) << "another clock: the file is asked";
    EXPECT_FALSE(pagefix::mark_by_clock(true, made, FileTime{99, 0}, 42, 7)) << "the clock went back";
    EXPECT_TRUE(pagefix::mark_by_clock(true, made, FileTime{100, 0}, 42, 7)) << "within the same second";
}

}  // namespace
