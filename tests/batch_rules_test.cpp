// How many pages a batch holds before it commits.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "batch_rules.h"

namespace {

// The limit is half the descriptors, less 16, halved again for two per page. For 1024 that is 512,
// then 496, then 248. It is capped at `most` and, under any limit, never below one. For 38 it is
// 19, then 3, then 1; for 3 it falls below zero and is raised to one. With no limit it is `most`
// itself, even 0.
TEST(BatchLimit, FollowsTheDescriptorLimit) {
    struct Case {
        std::size_t most;
        std::optional<std::uint64_t> descriptors;
        std::size_t limit;
        const char* why;
    } cases[] = {
        {2048, std::nullopt, 2048, "no limit: the most a batch holds"},
        {2048, 1024, 248, "the usual 1024: half, less 16, two for each page"},
        {2048, 1 << 20, 2048, "a high limit does not raise the most"},
        {2048, 8224, 2048, "exactly the most"},
        {2048, 8222, 2047, "one under the most"},
        {2048, 40, 2, "half is 20: four spare, two pages"},
        {2048, 38, 1, "half is 19: three spare, one page"},
        {2048, 34, 1, "half is 17: one spare, still one"},
        {2048, 32, 1, "half is 16: none spare, still one"},
        {2048, 3, 1, "tiny limit: still one"},
        {2048, 0, 1, "zero: still one"},
        {0, std::nullopt, 0, "the most is the caller's, unknown limit"},
        {0, 1024, 1, "never less than one under a limit"},
        {2048, UINT64_MAX - 1, 2048, "a huge limit that is not infinite"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pagefix::batch_limit(c.most, c.descriptors), c.limit) << c.why;
    }
}

// A batch is full once pages plus link folders reach the page limit, or once its bytes reach the
// byte limit. Six pages and four link folders make 10 of 10. One page of 5 MiB passes a 1 MiB
// limit alone.
TEST(BatchFull, CountsPagesWithLinkFoldersAndBytes) {
    constexpr std::size_t mib = std::size_t(1) << 20;
    struct Case {
        std::size_t pages, link_folders, limit, bytes, byte_limit;
        bool full;
        const char* why;
    } cases[] = {
        {0, 0, 10, 0, mib, false, "empty"},
        {9, 0, 10, mib - 1, mib, false, "one page and one byte of room"},
        {10, 0, 10, 0, mib, true, "pages reach the limit"},
        {6, 4, 10, 0, mib, true, "link folders take part of the limit"},
        {6, 3, 10, 0, mib, false, "one short with link folders"},
        {0, 10, 10, 0, mib, true, "link folders alone fill it"},
        {1, 0, 10, mib, mib, true, "bytes reach their limit"},
        {1, 0, 10, 5 * mib, mib, true, "one large page"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pagefix::batch_full(c.pages, c.link_folders, c.limit, c.bytes, c.byte_limit), c.full) << c.why;
    }
}

// The limits a run goes by: under the usual descriptor limit (1024) the
// descriptors decide, under a generous one the run's own most; a batch
// commits at its most pages or bytes, whichever comes first.
TEST(BatchFull, AtTheRunsOwnMostPagesOrBytes) {
    using pagefix::most_batch_bytes;
    using pagefix::most_batch_pages;
    // Under 1024 descriptors the limit falls below the run's own most, so the descriptors decide.
    // Under 1 << 20 the most stands.
    EXPECT_LT(pagefix::batch_limit(most_batch_pages, 1024), most_batch_pages);
    EXPECT_EQ(pagefix::batch_limit(most_batch_pages, 1 << 20), most_batch_pages);
    struct Case {
        std::size_t pages, bytes;
        bool full;
        const char* why;
    } cases[] = {
        {most_batch_pages - 1, most_batch_bytes - 1, false, "one page and one byte of room"},
        {most_batch_pages, 0, true, "the most pages, however small"},
        {1, most_batch_bytes, true, "the most bytes in one page"},
    };
    // No link folders are counted here, so only pages and bytes can fill the batch.
    for (const Case& c : cases) {
        EXPECT_EQ(pagefix::batch_full(c.pages, 0, most_batch_pages, c.bytes, most_batch_bytes), c.full) << c.why;
    }
}

// Link folders are flushed once they exceed half the limit, with half rounded down. Of 11, half is
// 5, so 6 flushes and 5 does not. Of 1, half is 0, so a single open folder already flushes.
TEST(LinkFolders, AreFlushedOncePastHalfTheLimit) {
    struct Case {
        std::size_t link_folders, limit;
        bool flush;
        const char* why;
    } cases[] = {
        {0, 10, false, "none"},
        {5, 10, false, "exactly half"},
        {6, 10, true, "past half"},
        {5, 11, false, "half rounds down: 5 of 11 is not past 5"},
        {6, 11, true, "6 of 11 is"},
        {0, 1, false, "limit one, none open"},
        {1, 1, true, "limit one, one open"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pagefix::flush_link_folders(c.link_folders, c.limit), c.flush) << c.why;
    }
}

// The first argument counts the stops that came before. Without a gone reader, only the first stop
// finishes the batch and any later stop gives it up. With a gone reader, the batch is finished
// even after an earlier stop.
TEST(Stop, TheFirstFinishesTheBatchASecondGivesItUp) {
    using pagefix::StopEffect;
    struct Case {
        int before;
        bool reader_gone;
        StopEffect effect;
        const char* why;
    } cases[] = {
        {0, false, StopEffect::finish_batch, "the first stop"},
        {1, false, StopEffect::give_up_batch, "a second"},
        {5, false, StopEffect::give_up_batch, "any later one"},
        {0, true, StopEffect::finish_batch, "a reader that went away"},
        {1, true, StopEffect::finish_batch, "a reader that went away after a stop asks nothing more"},
    };
    for (const Case& c : cases) EXPECT_EQ(pagefix::stop_effect(c.before, c.reader_gone), c.effect) << c.why;
}

}  // namespace
