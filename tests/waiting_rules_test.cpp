// How long the run waits on others: which refusals pass and are tried again,
// for how long, and the page in hand's share of a session's end.
#include <gtest/gtest.h>

#include "waiting_rules.h"

namespace {

using pagefix::ErrorKind;
using pagefix::RetriedStep;

// A denial of access is a lasting answer to an open (the page's rights), but
// a passing one to a replacement (a page a scanner holds for deletion).
TEST(Retries, AreForRefusalsThatPass) {
    struct Case {
        ErrorKind error;
        bool open, replace;
    } cases[] = {
        {ErrorKind::in_use, true, true},           {ErrorKind::locked, true, true},
        {ErrorKind::access_denied, false, true},   {ErrorKind::no_room, false, false},
        {ErrorKind::not_permitted, false, false},  {ErrorKind::other, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pagefix::short_lived(c.error, RetriedStep::open), c.open) << static_cast<int>(c.error);
        EXPECT_EQ(pagefix::short_lived(c.error, RetriedStep::replace), c.replace) << static_cast<int>(c.error);
    }
}

TEST(Retries, WaitLongerEachTimeForAboutASecond) {
    unsigned total = 0, previous = 0;
    EXPECT_EQ(pagefix::retry_delay_ms(0), 0u) << "the first try is not waited for";
    for (int attempt = 1; attempt < pagefix::retry_attempts; ++attempt) {
        unsigned delay = pagefix::retry_delay_ms(attempt);
        EXPECT_GT(delay, previous) << attempt;
        previous = delay;
        total += delay;
    }
    EXPECT_EQ(pagefix::retry_delay_ms(1), 20u);
    EXPECT_GE(total, 500u);
    EXPECT_LE(total, 1500u);
}

// The page in hand and its giving up must both fit in the time the system
// gives, with some to spare for the process to end on its own.
TEST(SessionEnd, LeavesTimeToSpareAfterThePageIsGivenUp) {
    struct Case {
        unsigned closing, finish, give_up;
    } cases[] = {
        {pagefix::console_closing_ms, 2500, 1500},
        {20000, 10000, 6000},
        {1000, 500, 300},
    };
    for (const Case& c : cases) {
        pagefix::SessionEndBudget budget = pagefix::session_end_budget(c.closing);
        EXPECT_EQ(budget.finish_ms, c.finish) << c.closing;
        EXPECT_EQ(budget.give_up_ms, c.give_up) << c.closing;
        EXPECT_LT(budget.finish_ms + budget.give_up_ms, c.closing) << c.closing;
    }
}

}  // namespace
