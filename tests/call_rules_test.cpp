// Which calls a page needs, from the facts of its folder and file system.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "call_rules.h"

#ifdef __linux__
#include <linux/magic.h>
#endif

namespace {

using pagefix::Generations;

// Each row gives a file system type number and the three facts `file_system_facts` must report for
// it. The last row shows how a type outside the known ones is treated: it is taken to keep hints,
// and its clock is not counted as the tool's own.
TEST(FileSystemFacts, SayWhatATypeCanHold) {
    // `in_memory`, `keeps_hints` and `our_clock` are the expected fields of the returned
    // `FileSystemFacts`, and `why` is streamed on a failure so the failing row names itself.
    struct Case {
        std::uint64_t type;
        bool in_memory, keeps_hints, our_clock;
        const char* why;
    } cases[] = {
        {pagefix::fs_magic::tmpfs, true, false, true, "tmpfs: memory, flags but no projects"},
        {pagefix::fs_magic::ramfs, true, false, true, "ramfs: memory, nothing beyond the mode"},
        {pagefix::fs_magic::btrfs, false, false, true, "btrfs refuses projects and extent hints"},
        {0x58465342, false, true, true, "XFS keeps projects and hints"},
        {0xef53, false, true, true, "ext4 keeps projects"},
        {0x6969, false, true, false, "NFS: the server's clock, and asked for everything"},
        {0x12345678, false, true, false, "an unknown type is asked, and its clock is not trusted"},
    };
    // `EXPECT` rather than `ASSERT`, so a row with several wrong facts reports each of them and
    // the later rows still run.
    for (const Case& c : cases) {
        pagefix::FileSystemFacts facts = pagefix::file_system_facts(c.type);
        EXPECT_EQ(facts.in_memory, c.in_memory) << c.why;
        EXPECT_EQ(facts.keeps_hints, c.keeps_hints) << c.why;
        EXPECT_EQ(facts.our_clock, c.our_clock) << c.why;
    }
}

// Both predicates are checked on the same type. Only the ext row may lack a journal, because ext2,
// ext3 and ext4 report one type number. Every type not listed, including ramfs, f2fs, NFS, FUSE
// and 0, gives false for both.
TEST(WholeFlush, IsTrustedOnlyWhereOneSyncfsReachesTheDisk) {
    struct Case {
        std::uint64_t type;
        bool covers, may_lack_journal;
        const char* why;
    } cases[] = {
        {pagefix::fs_magic::ext4, true, true, "ext2/3/4 share one type; ext2 has no journal"},
        {pagefix::fs_magic::xfs, true, false, "XFS: journaled"},
        {pagefix::fs_magic::btrfs, true, false, "btrfs: copy-on-write"},
        {pagefix::fs_magic::tmpfs, true, false, "tmpfs: in memory"},
        {pagefix::fs_magic::ramfs, false, false, "ramfs: not on the list"},
        {pagefix::fs_magic::f2fs, false, false, "f2fs: not on the list"},
        {0x6969, false, false, "NFS: syncfs need not reach the server's disk"},
        {0x65735546, false, false, "FUSE"},
        {0, false, false, "unknown"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pagefix::whole_flush_covers(c.type), c.covers) << c.why;
        EXPECT_EQ(pagefix::may_lack_journal(c.type), c.may_lack_journal) << c.why;
    }
}

#ifdef __linux__
// The core names the types itself, since it includes no system header: its
// numbers have to be the kernel's.
TEST(WholeFlush, NamesTheKernelsTypes) {
    // Each `pagefix` constant is compared with the `linux/magic.h` macro, widened to
    // `std::uint64_t` so both sides have one type. This is compiled only where that header exists.
    EXPECT_EQ(pagefix::fs_magic::ext4, std::uint64_t{EXT4_SUPER_MAGIC});
    EXPECT_EQ(pagefix::fs_magic::xfs, std::uint64_t{XFS_SUPER_MAGIC});
    EXPECT_EQ(pagefix::fs_magic::btrfs, std::uint64_t{BTRFS_SUPER_MAGIC});
    EXPECT_EQ(pagefix::fs_magic::tmpfs, std::uint64_t{TMPFS_MAGIC});
    EXPECT_EQ(pagefix::fs_magic::ramfs, std::uint64_t{RAMFS_MAGIC});
    EXPECT_EQ(pagefix::fs_magic::f2fs, std::uint64_t{F2FS_SUPER_MAGIC});
}
#endif

// `learned_generations(before, answered, not_offered)` is the state after one question. From
// `unknown`, an answer gives `kept`, "not offered" gives `none`, and any other error leaves it
// `unknown`. `kept` and `none` never change.
TEST(Generations, AreAskedUntilTheFileSystemSaysItKeepsNone) {
    struct Case {
        Generations before;
        bool answered, not_offered;
        Generations after;
        const char* why;
    } cases[] = {
        {Generations::unknown, true, false, Generations::kept, "answered"},
        {Generations::unknown, false, true, Generations::none, "not offered here"},
        {Generations::unknown, false, false, Generations::unknown, "another error settles nothing"},
        {Generations::kept, false, true, Generations::kept, "one refusal does not undo an answer"},
        {Generations::none, false, false, Generations::none, "stays settled"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pagefix::learned_generations(c.before, c.answered, c.not_offered), c.after) << c.why;
    }
    // The question keeps being asked while the state is `unknown` or `kept`, and stops only once
    // it is `none`.
    EXPECT_TRUE(pagefix::ask_generation(Generations::unknown));
    EXPECT_TRUE(pagefix::ask_generation(Generations::kept));
    EXPECT_FALSE(pagefix::ask_generation(Generations::none));
}

// A probe is wanted only when all three inputs are false. The rows try each input alone and then
// all three together.
TEST(CacheProbe, OnlyWhereAPageMightWaitAndNoneHasYet) {
    struct Case {
        // `in_memory` is the file system's fact, and `waited` and `refused` are what earlier pages
        // showed; `probe` is the expected answer.
        bool in_memory, waited, refused, probe;
    } cases[] = {
        {false, false, false, true}, {true, false, false, false}, {false, true, false, false},
        {false, false, true, false}, {true, true, true, false},
    };
    for (const Case& c : cases) {
        // The three bools are streamed as digits, so a failing row reads, for example, "010".
        EXPECT_EQ(pagefix::probe_cache(c.in_memory, c.waited, c.refused), c.probe)
            << c.in_memory << c.waited << c.refused;
    }
}

// `whole_flush_pays` takes a callable that yields other writers' unwritten bytes. On a disk it
// pays up to and including `others_dirty_limit`, and `limit + 1` does not. In memory it always
// pays, even at a hundred times the limit.
TEST(WholeFlush, PaysUnlessOthersHaveMuchUnwrittenOnADisk) {
    constexpr unsigned long long limit = pagefix::others_dirty_limit;
    struct Case {
        bool in_memory;
        unsigned long long others;
        bool whole;
        const char* why;
    } cases[] = {
        {false, 0, true, "nothing else to write"},
        {false, limit, true, "at the limit"},
        {false, limit + 1, false, "others' writes would be waited for"},
        {true, limit * 100, true, "in memory: a flush waits for nothing"},
    };
    for (const Case& c : cases) {
        // `asked` records whether the callable ran; the lambda captures by reference so it can set
        // it and read `c.others`.
        bool asked = false;
        auto others = [&] {
            asked = true;
            return c.others;
        };
        EXPECT_EQ(pagefix::whole_flush_pays(c.in_memory, others), c.whole) << c.why;
        // The callable runs only on a disk. In memory the system's unwritten data is never
        // fetched.
        EXPECT_EQ(asked, !c.in_memory) << c.why << ": the system's unwritten data is asked only for a disk";
    }
}

// One flush of the whole file system is weighed only for a batch of several
// files; a large page's writeback starts at once, a small one waits for the
// batch's flush.
TEST(WholeFlush, IsWeighedForSeveralFilesAndLargePagesStartEarly) {
    // A whole flush is weighed only from two files upward; 0 and 1 give false.
    EXPECT_FALSE(pagefix::whole_flush_considered(0));
    EXPECT_FALSE(pagefix::whole_flush_considered(1));
    EXPECT_TRUE(pagefix::whole_flush_considered(2));
    // The threshold is inclusive: `early_writeback_bytes` itself starts early, one byte less does
    // not, and 0 never does.
    constexpr std::size_t large = pagefix::early_writeback_bytes;
    struct Case {
        std::size_t bytes;
        bool early;
    } cases[] = {{0, false}, {large - 1, false}, {large, true}, {100 * large, true}};
    for (const Case& c : cases) EXPECT_EQ(pagefix::start_writeback_early(c.bytes), c.early) << c.bytes;
}

// With the runner as user 1000, the inherited ACL is dropped when the folder has a default ACL or
// could not be asked (`nullopt`). Without one, it is kept only when the folder's owner is the
// runner, root or the page's owner; a stranger's folder drops it.
TEST(InheritedAcl, IsRemovedWhereTheFolderHasOneOrSomeoneElseCouldGiveItOne) {
    // Root is user 0; the other three are just distinct user numbers.
    constexpr unsigned root = 0, runner = 1000, page_owner = 1001, stranger = 1002;
    struct Case {
        std::optional<bool> has_default;
        unsigned folder_owner, page_owner;
        bool drop;
        const char* why;
    } cases[] = {
        {true, runner, runner, true, "the folder has a default ACL"},
        {std::nullopt, runner, runner, true, "the folder could not be asked"},
        {false, runner, page_owner, false, "the runner's folder without one"},
        {false, root, page_owner, false, "root's folder without one"},
        {false, page_owner, page_owner, false, "the page's owner's folder: nothing to gain"},
        {false, stranger, page_owner, true, "another user could add one during the run"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pagefix::drop_inherited_acl(c.has_default, c.folder_owner, c.page_owner, runner), c.drop) << c.why;
    }
}

// The new files of a batch take neighbouring numbers as pages come and go:
// they close together, and never with a number that is not theirs.
TEST(NeighbourRuns, CoverTheDescriptorsAndNothingElse) {
    using Runs = std::vector<std::pair<int, int>>;
    // `neighbour_runs` sorts the numbers, merges duplicates, leaves out negatives and yields
    // inclusive [first, last] runs of consecutive numbers. For example, {5, 6, 8, 9} gives {5, 6}
    // and {8, 9}, because 7 is absent, and an empty list gives no runs.
    struct Case {
        std::vector<int> fds;
        Runs runs;
        const char* why;
    } cases[] = {
        {{}, {}, "none"},
        {{5}, {{5, 5}}, "one"},
        {{5, 6, 7, 8}, {{5, 8}}, "a batch in order"},
        {{8, 6, 5, 7}, {{5, 8}}, "in any order"},
        {{5, 6, 8, 9}, {{5, 6}, {8, 9}}, "a folder's descriptor between them stays"},
        {{5, 5, 6}, {{5, 6}}, "a number given twice counts once"},
        {{-1, 4}, {{4, 4}}, "no descriptor at all is left out"},
    };
    // The result is compared whole, as a vector of pairs, so the order of the runs counts too.
    for (const Case& c : cases) EXPECT_EQ(pagefix::neighbour_runs(c.fds), c.runs) << c.why;
}

// Only an answer that names no journal, or no answer, counts as none.
TEST(Journal, IsMissingWhereTheFileSystemSaysSoOrSaysNothing) {
    struct Case {
        std::optional<std::string_view> answer;
        bool lacks;
        const char* why;
    } cases[] = {
        {std::nullopt, true, "no answer: taken to have none"},
        {"<none>\n", true, "made without one"},
        {"<none>", true, "without a line end"},
        {"jbd2/loop3-8\n", false, "its journal's thread"},
        {"", false, "an empty line names no absence"},
    };
    // `why` names the failing answer.
    for (const Case& c : cases) EXPECT_EQ(pagefix::lacks_journal(c.answer), c.lacks) << c.why;
}

}  // namespace
