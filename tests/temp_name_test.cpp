// The names a run gives its temporary files, and how a later run knows them.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "page_names.h"
#include "temp_name.h"

namespace {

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

// A Windows run removes a left new file, never a Linux run's kept old name,
// and keeps without a word a file that a running run holds.
TEST(TemporaryNames, AWindowsRunRemovesLeftNewFilesUnlessARunHoldsThem) {
    const std::pair<const char*, bool> names[] = {
        {".pagefix-abcdefgh2345.tmp", true}, {".pagefix-abcdefgh2345.old", false},
        {".pagefix-abcdefgh234.tmp", false}, {".tmp", false},
    };
    for (const auto& [name, left] : names) EXPECT_EQ(pagefix::is_left_new_file(name), left) << name;
    using pagefix::ErrorKind;
    const std::pair<ErrorKind, bool> refusals[] = {
        {ErrorKind::in_use, true},  {ErrorKind::access_denied, false}, {ErrorKind::locked, false},
        {ErrorKind::other, false},  {ErrorKind::not_permitted, false},
    };
    for (const auto& [kind, held] : refusals) {
        EXPECT_EQ(pagefix::held_by_running_run(kind), held) << static_cast<int>(kind);
    }
}

// What a killed run leaves is removed by a later one only if the names it
// makes are the names a later run looks for.
TEST(TemporaryNames, EveryNameARunMakesIsKnownAsOneAndIsNoPage) {
    pagefix::TempNames names(0x0123456789abcdefULL);
    for (int i = 0; i < 1000; ++i) {
        for (const char* ending : {".tmp", ".old"}) {
            std::string name = names.next(ending);
            EXPECT_TRUE(pagefix::is_temporary_name(name)) << name;
            EXPECT_FALSE(pagefix::is_page_name(name)) << name;
        }
    }
}

// A later run finds the run that made a file, and where its lock is, from
// the name alone: every name of a run carries the run's number, and each
// the lock's place it was made with. Two runs draw different numbers.
TEST(TemporaryNames, TellTheirRunAndWhereItsLockIs) {
    pagefix::TempNames names(0x0123456789abcdefULL), other(0x0123456789abcdeeULL);
    EXPECT_NE(names.run(), other.run());
    EXPECT_LE(names.run(), pagefix::TempNames::run_mask);
    std::set<std::string> made;
    for (int i = 0; i < 200; ++i) {
        for (pagefix::LockPlace lock : {pagefix::LockPlace::folder, pagefix::LockPlace::file}) {
            std::string name = names.next(".tmp", lock);
            made.insert(name);
            std::optional<pagefix::TemporaryName> known = pagefix::temporary_name(name);
            ASSERT_TRUE(known) << name;
            EXPECT_EQ(known->run, names.run()) << name;
            EXPECT_EQ(known->lock, lock) << name;
            EXPECT_EQ(name.substr(0, 15), names.next(".old").substr(0, 15)) << "the run's six letters";
        }
    }
    EXPECT_EQ(made.size(), 400u) << "each file's own letters differ";

    // An earlier version's name: its letters read the same way, the first
    // ones as a run's number (a = 0, b = 1, ..., 7 = 31, the lowest first).
    std::optional<pagefix::TemporaryName> old = pagefix::temporary_name(".pagefix-baaaaaaaaaaa.tmp");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->run, 1u);
    EXPECT_EQ(old->lock, pagefix::LockPlace::folder);
    old = pagefix::temporary_name(".pagefix-77777777aaaa.old");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->run, pagefix::TempNames::run_mask);
    EXPECT_EQ(old->lock, pagefix::LockPlace::file) << "'7' is 31: the lock's bit is set";
    EXPECT_EQ(pagefix::run_lock_byte(5), 5);
}

// What the lock found on a leftover's byte means, and what becomes of the
// leftover: only a free byte lets it go, only a run's own lock keeps it
// without a word.
TEST(Leftovers, GoOnlyWhereNoLockStandsInTheWay) {
    using pagefix::LeftoverFate;
    using pagefix::LockFound;
    struct Case {
        bool locked;
        std::int64_t start, length;
        LockFound found;
        LeftoverFate fate;
        const char* why;
    } cases[] = {
        {false, 0, 0, LockFound::none, LeftoverFate::remove, "no lock: the run has ended"},
        {true, 77, 1, LockFound::run, LeftoverFate::keep_for_its_run, "the run's byte, as a run locks it"},
        {true, 0, 0, LockFound::other, LeftoverFate::keep_unknown, "another program's lock over the whole folder"},
        {true, 77, 0, LockFound::other, LeftoverFate::keep_unknown, "from the run's byte to the end"},
        {true, 70, 10, LockFound::other, LeftoverFate::keep_unknown, "a range over the run's byte"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pagefix::lock_found(c.locked, c.start, c.length, 77), c.found) << c.why;
        EXPECT_EQ(pagefix::leftover_fate(c.found), c.fate) << c.why;
    }
    EXPECT_EQ(pagefix::leftover_fate(std::nullopt), LeftoverFate::keep_unknown) << "the lock cannot be asked";
}

TEST(Leftovers, KeptWithoutKnowingAreToldOnceWithEachReason) {
    pagefix::UnknownLeftovers none;
    EXPECT_EQ(none.count(), 0u);
    EXPECT_EQ(none.what(), "");

    pagefix::UnknownLeftovers one;
    one.cannot_ask("Permission denied");
    EXPECT_EQ(one.what(), "1 file left by an earlier run was kept");
    EXPECT_EQ(one.why(), "whether a run is still going cannot be asked (Permission denied)");

    pagefix::UnknownLeftovers three;
    three.behind_another_lock();
    three.cannot_ask("No locks available");
    three.behind_another_lock();
    EXPECT_EQ(three.what(), "3 files left by earlier runs were kept");
    EXPECT_EQ(three.why(),
              "another program holds a lock that could hide a run still going; whether a run is still going "
              "cannot be asked (No locks available)");
}

TEST(RandomSeed, TakesTheSystemsBitsElseMixesClockAndProcess) {
    EXPECT_EQ(pagefix::random_seed(0x1234u, 99, 7), 0x1234u);
    EXPECT_EQ(pagefix::random_seed(0u, 99, 7), 0u) << "zero is as random as any";
    std::set<std::uint64_t> seeds;
    for (std::uint64_t clock : {1000u, 1001u}) {
        for (std::uint64_t process : {1u, 2u, 4000u}) seeds.insert(pagefix::random_seed(std::nullopt, clock, process));
    }
    EXPECT_EQ(seeds.size(), 6u) << "runs at one instant, or one process number at two, draw different names";
}

}  // namespace
