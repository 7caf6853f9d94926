// The order of flushes and renames that makes a run's replacements last:
// what is flushed, how often, on which file system, and what stays when a
// flush fails. The run's calls are read from strace's log, its flushes
// made to fail or held there by strace.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "child_process_posix.h"
#include "end_to_end.h"
#include "posix_setup.h"
#include "traced_run_linux.h"

namespace {

const std::vector<std::string> flushes_and_renames{"syncfs", "fsync", "renameat", "renameat2", "rename",
                                                   "linkat", "unlinkat"};

// The first position at or after `from` whose line holds every piece, or
// the log's size.
std::size_t find_line(const std::vector<std::string>& log, std::vector<std::string> pieces, std::size_t from = 0) {
    for (std::size_t i = from; i < log.size(); ++i) {
        if (std::all_of(pieces.begin(), pieces.end(),
                        [&](const std::string& piece) { return log[i].find(piece) != std::string::npos; })) {
            return i;
        }
    }
    return log.size();
}

std::string joined_log(const std::vector<std::string>& log) {
    std::string text;
    for (const std::string& line : log) text += line + "\n";
    return text;
}

// The hidden name that a line of the log gives a page's old file.
std::string hidden_name(const std::string& line) {
    static const std::regex hidden(R"re("(\.pagefix-\w+\.(tmp|old))")re");
    std::smatch found;
    return std::regex_search(line, found, hidden) ? found[1].str() : std::string();
}

// ext4 without a journal writes metadata in any order: before the first
// rename the new files are flushed, by two flushes of the file system or,
// where other programs hold much unwritten data that those would wait for,
// by one flush of each; the replaced file keeps a hidden name (the swap's
// .tmp, or where the swap is refused an .old link made before the rename)
// until the folder's flush, and only then loses it. The run is shown how
// much the others hold.
TEST_F(EndToEnd, WithoutAJournalOldFilesKeepANameUntilTheFolderIsFlushed) {
    if (strace_program().empty()) GTEST_SKIP() << "needs strace to log the run's calls";
    ScratchMount disk(root, "mkfs.ext4 -q -F -O ^has_journal");
    if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
    const fs::path site = disk.at();
    const std::string folder = "<" + fs::canonical(site).string() + ">";
    const unsigned long long much = 1 << 20;  // KiB, well past whole_flush_pays' limit
    struct Case {
        const char* why;
        std::vector<std::string> inject;
        const char* rename_call;
        unsigned long long others_dirty_kib;
    } cases[] = {
        {"the new file and the page swap names", {}, "renameat2(", 0},
        {"the file system refuses the swap", {"renameat2:error=EINVAL"}, "renameat(", 0},
        {"the swap, others have much to write", {}, "renameat2(", much},
        {"the swap refused, others have much to write", {"renameat2:error=EINVAL"}, "renameat(", much},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        write_file(site / "a.htm", page_lower);
        write_file(site / "b.htm", page_upper);
        TracedRun traced;
        traced.logged = flushes_and_renames;
        traced.inject = c.inject;
        traced.child_setup = dirty_memory_shown(root / "meminfo", c.others_dirty_kib);
        TracedResult result = run_traced(site, traced);
        if (result.status == 125) GTEST_SKIP() << "cannot show the run a /proc/meminfo of its own";
        const std::vector<std::string>& log = result.log;
        SCOPED_TRACE(joined_log(log));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(bytes_of(site / "a.htm"), fixed_lower);
        EXPECT_EQ(bytes_of(site / "b.htm"), fixed_upper);
        EXPECT_EQ(temporary_files_in(site), std::vector<std::string>{});

        std::size_t first_rename = std::min(find_line(log, {c.rename_call, "\"a.htm\""}),
                                            find_line(log, {c.rename_call, "\"b.htm\""}));
        ASSERT_LT(first_rename, log.size());
        std::size_t syncs = 0, new_files_flushed = 0;
        for (std::size_t at : calls_to(log, "syncfs")) syncs += at < first_rename && log[at].find("= 0") != std::string::npos;
        for (std::size_t at : calls_to(log, "fsync")) {
            new_files_flushed += at < first_rename && log[at].find("/.pagefix-") != std::string::npos &&
                                 log[at].find("= 0") != std::string::npos;
        }
        if (c.others_dirty_kib == 0) {
            EXPECT_EQ(syncs, 2u) << "the file system is flushed twice before the first rename";
        } else {
            EXPECT_EQ(syncs, 0u) << "no flush of the file system waits for the others' data";
            EXPECT_EQ(new_files_flushed, 2u) << "each new file is flushed before the first rename";
        }
        for (const char* page : {"a.htm", "b.htm"}) {
            SCOPED_TRACE(page);
            std::size_t rename = find_line(log, {c.rename_call, "\"" + std::string(page) + "\""});
            ASSERT_LT(rename, log.size());
            std::string kept = hidden_name(log[rename]);
            if (c.inject.empty()) {
                EXPECT_NE(log[rename].find("RENAME_EXCHANGE"), std::string::npos);
            } else {
                std::size_t link = find_line(log, {"linkat(", "\"" + std::string(page) + "\"", ".old\""});
                ASSERT_LT(link, rename) << "the old file gets its second name before the rename";
                kept = hidden_name(log[link]);
            }
            ASSERT_FALSE(kept.empty());
            std::size_t folder_flush = find_line(log, {"fsync(", folder + ")"}, rename);
            EXPECT_LT(folder_flush, log.size()) << "the folder is flushed after the rename";
            EXPECT_LT(folder_flush, find_line(log, {"unlinkat(", "\"" + kept + "\""}))
                << kept << " goes only after the folder's flush";
        }
    }
}

// If that folder's flush fails, each replaced page's old file keeps exactly
// one hidden name, with the old content, and the output names it.
TEST_F(EndToEnd, AFailedFolderFlushWithoutAJournalKeepsOneOldNamePerPage) {
    if (strace_program().empty()) GTEST_SKIP() << "needs strace to make the folder's flush fail";
    ScratchMount disk(root, "mkfs.ext4 -q -F -O ^has_journal");
    if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
    const fs::path site = disk.at();
    for (const char* refused_swap : {"", "renameat2:error=EINVAL"}) {
        SCOPED_TRACE(*refused_swap ? "the swap is refused" : "the swap works");
        for (const std::string& left : temporary_files_in(site)) fs::remove(site / left);
        write_file(site / "a.htm", page_lower);
        write_file(site / "b.htm", page_upper);
        TracedRun traced;
        traced.logged = {"fsync"};
        traced.paths = {fs::canonical(site).string()};
        traced.inject = {"fsync:error=EIO"};
        if (*refused_swap) traced.inject.push_back(refused_swap);
        TracedResult result = run_traced(site, traced);
        EXPECT_EQ(result.status, 1);
        std::vector<std::string> err = split_lines(result.err);
        ASSERT_EQ(err.size(), 3u) << result.err;
        EXPECT_EQ(err[0], "pagefix: cannot flush the current directory: Input/output error");
        std::vector<std::string> kept;
        const std::regex keeps(R"(pagefix: (\w)\.htm: its old file keeps the name (\.pagefix-\w+\.(tmp|old)))");
        for (std::size_t i = 1; i < err.size(); ++i) {
            std::smatch found;
            ASSERT_TRUE(std::regex_match(err[i], found, keeps)) << err[i];
            EXPECT_EQ(found[1].str(), i == 1 ? "a" : "b");
            kept.push_back(found[2]);
            EXPECT_EQ(bytes_of(site / found[2].str()), i == 1 ? page_lower : page_upper) << err[i];
        }
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(temporary_files_in(site), kept) << "exactly the names reported stay";
        EXPECT_EQ(bytes_of(site / "a.htm"), fixed_lower);
        EXPECT_EQ(bytes_of(site / "b.htm"), fixed_upper);
    }
}

// Where the swap is refused and the old file cannot get its second name
// either, a rename would leave the page's old file no name to stay by until
// the folder is flushed: the page is left as it is.
TEST_F(EndToEnd, WithoutAJournalAPageWhoseOldFileGetsNoHiddenNameIsLeft) {
    if (strace_program().empty()) GTEST_SKIP() << "needs strace to refuse the swap and the second name";
    ScratchMount disk(root, "mkfs.ext4 -q -F -O ^has_journal");
    if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
    const fs::path site = disk.at();
    write_file(site / "a.htm", page_lower);
    TracedRun traced;
    traced.inject = {"renameat2:error=EINVAL", "linkat:error=ENOSPC"};
    TracedResult result = run_traced(site, traced);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, lines({"pagefix: a.htm: cannot replace the page: its old file cannot be given a hidden name "
                                 "until the folder is flushed: No space left on device"}));
    EXPECT_EQ(bytes_of(site / "a.htm"), page_lower);
    EXPECT_EQ(temporary_files_in(site), std::vector<std::string>{});
}

// A batch whose pages lie on two file systems flushes both: when every
// flush fails, the page that a link leads to on the other one fails too.
TEST_F(EndToEnd, EveryFileSystemOfABatchIsFlushed) {
    if (strace_program().empty()) GTEST_SKIP() << "needs strace to make flushes fail";
    ScratchMount other(root, "tmpfs");
    if (!other.why_not().empty()) GTEST_SKIP() << other.why_not();
    write("site/a.htm", page_lower);
    write("site/b.htm", page_lower);
    write_file(other.at() / "c.htm", page_upper);
    fs::create_symlink(other.at() / "c.htm", path("site/l.htm"));
    TracedRun traced;
    traced.logged = {"syncfs", "fsync"};
    traced.inject = {"syncfs,fsync:error=EIO"};
    TracedResult result = run_traced(path("site"), traced);
    EXPECT_EQ(result.status, 1);
    const std::string eio = ": cannot write: Input/output error";
    EXPECT_EQ(result.err, lines({"pagefix: a.htm" + eio, "pagefix: b.htm" + eio, "pagefix: l.htm" + eio}));
    EXPECT_EQ(bytes_of(path("site/a.htm")), page_lower);
    EXPECT_EQ(bytes_of(path("site/b.htm")), page_lower);
    EXPECT_EQ(bytes_of(other.at() / "c.htm"), page_upper);
    EXPECT_EQ(temporary_files_in(other.at()), std::vector<std::string>{});
}

// Where renames reach the disk in order, the folders wait for the end of
// the run to be flushed; that flush is made, and its failure reported.
TEST_F(EndToEnd, AFolderWhoseRenamesLandInOrderIsFlushedAtTheEnd) {
    if (strace_program().empty()) GTEST_SKIP() << "needs strace to make the folder's flush fail";
    ScratchMount memory(root, "tmpfs");
    if (!memory.why_not().empty()) GTEST_SKIP() << memory.why_not();
    write_file(memory.at() / "a.htm", page_lower);
    write_file(memory.at() / "b.htm", page_upper);
    TracedRun traced;
    traced.logged = {"fsync"};
    traced.paths = {fs::canonical(memory.at()).string()};
    traced.inject = {"fsync:error=EIO"};
    TracedResult result = run_traced(memory.at(), traced);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, lines({"pagefix: cannot flush the current directory: Input/output error"}));
    EXPECT_EQ(bytes_of(memory.at() / "a.htm"), fixed_lower);
    EXPECT_EQ(bytes_of(memory.at() / "b.htm"), fixed_upper);
}

// A file system outside the known types (here ramfs) gets no flush of the
// whole file system: each new file is flushed itself.
TEST_F(EndToEnd, AnUnknownFileSystemIsFlushedOneFileAtATime) {
    if (strace_program().empty()) GTEST_SKIP() << "needs strace to log the run's flushes";
    ScratchMount memory(root, "ramfs");
    if (!memory.why_not().empty()) GTEST_SKIP() << memory.why_not();
    for (const char* page : {"a.htm", "b.htm", "c.htm"}) write_file(memory.at() / page, page_lower);
    TracedRun traced;
    traced.logged = {"syncfs", "fsync"};
    TracedResult result = run_traced(memory.at(), traced);
    SCOPED_TRACE(joined_log(result.log));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(calls_to(result.log, "syncfs").size(), 0u);
    std::size_t new_files = 0;
    for (std::size_t at : calls_to(result.log, "fsync")) new_files += result.log[at].find("/.pagefix-") != std::string::npos;
    EXPECT_EQ(new_files, 3u);
    for (const char* page : {"a.htm", "b.htm", "c.htm"}) EXPECT_EQ(bytes_of(memory.at() / page), fixed_lower);
}

// A folder that the runner may write but not read cannot be flushed
// itself: its file system is flushed through a new file, after the renames.
TEST_F(EndToEnd, AFolderThatCannotBeReadIsFlushedAfterItsRenames) {
    if (strace_program().empty()) GTEST_SKIP() << "needs strace to log the run's flushes";
    write("hidden/p1.htm", page_lower);
    write("hidden/p2.htm", page_upper);
    fs::create_directories(path("site"));
    fs::create_symlink("../hidden/p1.htm", path("site/l1.htm"));
    fs::create_symlink("../hidden/p2.htm", path("site/l2.htm"));
    const std::string hidden = fs::canonical(path("hidden")).string() + "/";
    fs::permissions(path("hidden"), fs::perms::owner_write | fs::perms::owner_exec);
    TracedRun traced;
    traced.logged = flushes_and_renames;
    traced.child_setup = drop_permission_override;
    TracedResult result = run_traced(path("site"), traced);
    fs::permissions(path("hidden"), fs::perms::owner_all);
    const std::vector<std::string>& log = result.log;
    SCOPED_TRACE(joined_log(log));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(bytes_of(path("hidden/p1.htm")), fixed_lower);
    EXPECT_EQ(bytes_of(path("hidden/p2.htm")), fixed_upper);
    std::size_t last_rename = 0;
    for (const char* call : {"renameat", "renameat2", "rename"}) {
        for (std::size_t at : calls_to(log, call)) last_rename = std::max(last_rename, at + 1);
    }
    ASSERT_GT(last_rename, 0u);
    bool flushed = false;
    for (std::size_t i = last_rename; i < log.size(); ++i) {
        flushed |= (log[i].find(" syncfs(") != std::string::npos || log[i].find(" fsync(") != std::string::npos) &&
                   log[i].find(hidden) != std::string::npos && log[i].find("= 0") != std::string::npos;
    }
    EXPECT_TRUE(flushed) << "a flush on the folder's file system after its renames";
}

// A folder that the runner may write but not read is flushed through a new
// file in it; a page there that failed has given its new file back, so one
// that was replaced must serve.
TEST_F(EndToEnd, AFolderThatCannotBeReadIsFlushedThroughAPageThatWasReplaced) {
    if (strace_program().empty()) GTEST_SKIP() << "needs strace to hold the run at its flush";
    if (!proc::shows_blocked_calls()) GTEST_SKIP() << "needs /proc/PID/syscall to see the run held at its flush";
    write("hidden/p1.htm", page_lower);
    write("hidden/p2.htm", page_lower);
    fs::create_directories(path("site"));
    fs::create_symlink("../hidden/p1.htm", path("site/l1.htm"));
    fs::create_symlink("../hidden/p2.htm", path("site/l2.htm"));
    fs::permissions(path("hidden"), fs::perms::owner_write | fs::perms::owner_exec);
    // The folder cannot be listed, by the test either: the run's hold at
    // its flush, after both new files are written, is what the kernel shows.
    TracedRun held;
    held.child_setup = drop_permission_override;
    held.hold = {"syncfs", "fsync"};
    std::optional<LateWriter> writer;
    held.while_held = [&](int) {
        writer.emplace(path("hidden/p1.htm"), "more", O_WRONLY | O_APPEND);
        writer->under_way(std::chrono::seconds(10));
    };
    TracedResult result = run_traced(path("site"), held);
    if (writer) writer->finish();
    fs::permissions(path("hidden"), fs::perms::owner_all);
    ASSERT_TRUE(result.held) << "the run never reached its flush";
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, lines({"pagefix: l1.htm: changed while being rewritten; left as it is"}));
    EXPECT_EQ(snapshot()["hidden/p1.htm"], page_lower + "more");
    EXPECT_EQ(snapshot()["hidden/p2.htm"], fixed_lower);
}

// A flush that fails fails exactly the pages it could have touched: each is
// kept and reported; a folder whose flush fails is reported too.
TEST_F(EndToEnd, AFailedFlushFailsExactlyThePagesItCovers) {
    if (strace_program().empty()) GTEST_SKIP() << "needs strace to make flushes fail";
    const std::string eio = ": Input/output error";
    struct Case {
        const char* why;
        std::vector<std::string> pages;
        std::vector<std::string> inject;
        std::vector<std::string> paths;  // only flushes on these fail
        std::vector<std::string> failed;
        std::vector<std::string> err;
    } cases[] = {
        {"the whole flush and then one page's own flush fail", {"a.htm", "b.htm", "c.htm"},
         {"syncfs:error=EIO", "fsync:error=EIO:when=2"}, {}, {"b.htm"},
         {"pagefix: b.htm: cannot write" + eio}},
        {"every flush fails", {"a.htm", "b.htm", "c.htm"}, {"syncfs,fsync:error=EIO"}, {},
         {"a.htm", "b.htm", "c.htm"},
         {"pagefix: a.htm: cannot write" + eio, "pagefix: b.htm: cannot write" + eio,
          "pagefix: c.htm: cannot write" + eio}},
        {"a lone page's flush fails", {"a.htm"}, {"fsync:error=EIO"}, {}, {"a.htm"},
         {"pagefix: a.htm: cannot write" + eio}},
        {"the folder's flush after the renames fails", {"a.htm", "b.htm"}, {"fsync:error=EIO"},
         {fs::canonical(root).string()}, {}, {"pagefix: cannot flush the current directory" + eio}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        for (const std::string& page : c.pages) write(page, page_lower);
        TracedRun failing;
        failing.logged = {"syncfs", "fsync"};
        failing.inject = c.inject;
        failing.paths = c.paths;
        // As root the run is shown that others have nothing to write, so
        // that it takes the whole flush where it may.
        failing.child_setup = dirty_memory_shown(root.string() + ".meminfo", 0);
        TracedResult result = run_traced(root, failing);
        if (result.status == 125) GTEST_SKIP() << "cannot show the run a /proc/meminfo of its own";
        EXPECT_EQ(result.status, 1);
        Snapshot expected;
        for (const std::string& page : c.pages) {
            bool failed = std::find(c.failed.begin(), c.failed.end(), page) != c.failed.end();
            expected[page] = failed ? page_lower : fixed_lower;
        }
        // Where the folder's metadata reaches the disk in any order (ext2,
        // ext4 without a journal), a replaced file keeps a name until the
        // folder is flushed; if that flush fails, the name stays, with the
        // old content, and is reported.
        const std::regex kept_name(R"(pagefix: \w\.htm: its old file keeps the name (\.pagefix-\w+\.(tmp|old)))");
        std::vector<std::string> err = c.err;
        std::istringstream reported(result.err);
        for (std::string line; std::getline(reported, line);) {
            std::smatch kept;
            if (!std::regex_match(line, kept, kept_name)) continue;
            err.push_back(line);
            expected[kept[1]] = page_lower;
        }
        EXPECT_EQ(result.err, lines(err));
        EXPECT_EQ(snapshot(), expected);
        for (const auto& [name, content] : expected) fs::remove(path(name));
    }
    std::error_code ignored;
    fs::remove(root.string() + ".meminfo", ignored);
}

}  // namespace
