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
