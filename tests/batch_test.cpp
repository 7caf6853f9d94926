// The batch's commit over a disk held in memory: which calls come and in
// which order, what each failing step says, and which names it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "batch.h"

namespace {

using pagefix::Batch;
using pagefix::BatchReport;
using pagefix::FlushFacts;
using pagefix::FolderFacts;
using pagefix::FolderFlush;
using pagefix::PageOutcome;

// A staged page: the page's name in its folder, its new file's hidden name,
// the hidden name its old file keeps once replaced, if any.
struct FakePage {
    // The file system id defaults to 1. commit() fills in `temp`.
    FakePage(std::string in, std::string name, int on = 1) : folder(std::move(in)), page(std::move(name)), file_system(on) {}
    std::string folder;
    std::string page;
    // The key into FakeDisk::file_systems that chooses this page's flush facts.
    int file_system;
    std::string temp;
    // Empty until a replace that keeps the old name. It is cleared again when that name is dropped
    // or forgotten.
    std::string old;
};

// The disk: the names in each folder ("F/name"), what each call did, and the
// faults it is asked to show.
struct FakeDisk {
    // Entries are "folder/name" and hold only the hidden names, new files and old names kept. The
    // pages' own names are not tracked. Tests compare this set with the names they expect to be
    // left.
    std::set<std::string> names;
    // Each call is logged as "STEP WHAT", in order, so tests can compare whole sequences.
    std::vector<std::string> calls;
    std::map<int, FlushFacts> file_systems;
    std::map<std::string, FolderFacts> folders;
    // What others_dirty reports. It lets a case decide whether flushing the whole file system
    // would also wait for other programs' data.
    std::uint64_t others_dirty = 0;
    bool whole_flush_fails = false;
    std::set<std::string> fails;  // "STEP PAGE" or "STEP FOLDER": that call fails
    std::size_t link_folders = 0;
    // A listed "STEP WHAT" gives "Input/output error". Anything else gives the empty string, which
    // the calls below read as success.
    std::string faulted(const std::string& step, const std::string& what) const {
        return fails.count(step + " " + what) != 0 ? "Input/output error" : "";
    }
};

std::string path(const FakePage& page, const std::string& name) { return page.folder + "/" + name; }

struct FakeCalls {
    using Staged = FakePage;
    using FileSystem = int;
    using Folder = std::string;

    FakeDisk& disk;

    // Logs the call, then turns a listed fault into a reason. nullopt means the step succeeded.
    std::optional<std::string> result(const std::string& step, const std::string& what) {
        disk.calls.push_back(step + " " + what);
        std::string why = disk.faulted(step, what);
        if (why.empty()) return std::nullopt;
        return why;
    }

    int file_system(const FakePage& page) { return page.file_system; }
    // Through operator[], a file system that a case did not set up gets default-constructed facts.
    FlushFacts flush_facts(const FakePage& page) { return disk.file_systems[page.file_system]; }
    // The argument is ignored. The fixed figure is returned, and the question is logged as "ask
    // dirty".
    std::uint64_t others_dirty(std::uint64_t) {
        disk.calls.push_back("ask dirty");
        return disk.others_dirty;
    }
    std::optional<std::string> flush_whole(const FakePage& page) {
        disk.calls.push_back("flush fs" + std::to_string(page.file_system));
        if (disk.whole_flush_fails) return std::string("Input/output error");
        return std::nullopt;
    }
    std::optional<std::string> flush_file(const FakePage& page) { return result("flush", page.page); }
    // A refused check always gives this one reason, which the tests compare word for word.
    std::optional<std::string> changed_since_read(FakePage& page) {
        disk.calls.push_back("check " + page.page);
        if (disk.faulted("check", page.page).empty()) return std::nullopt;
        return std::string("changed while being rewritten; left as it is");
    }
    // On success the new file's hidden name leaves the disk. When the old name is kept, the old
    // file takes that same hidden name, so the entry is put back, now as `old`. A refused rename
    // leaves the new file listed for discard to remove.
    std::optional<std::string> replace(FakePage& page, bool keep_old_name) {
        disk.calls.push_back((keep_old_name ? "swap " : "rename ") + page.page);
        if (!disk.faulted("rename", page.page).empty()) {
            return std::string("cannot replace the page: Operation not permitted");
        }
        disk.names.erase(path(page, page.temp));
        if (keep_old_name) {
            page.old = page.temp;
            disk.names.insert(path(page, page.old));
        }
        return std::nullopt;
    }
    // A failed removal wraps the reason with the hidden name and leaves that name in disk.names,
    // where tests see it as left over.
    std::optional<std::string> discard(FakePage& page) {
        if (std::optional<std::string> why = result("remove", page.page)) {
            return "the temporary file " + page.temp + " could not be removed: " + *why;
        }
        disk.names.erase(path(page, page.temp));
        return std::nullopt;
    }
    // The new id is derived from the length of the name, so each replaced page gets one.
    void placed(FakePage& page, PageOutcome& outcome) { outcome.new_id = {1, page.page.size()}; }
    std::string page_name(const FakePage& page) { return page.page; }
    std::string folder(const FakePage& page) { return page.folder; }
    FolderFacts folder_facts(const std::string& folder) { return disk.folders[folder]; }
    // "." reads as the current directory. Any other folder is named, as in "cannot flush the
    // folder /srv/real".
    std::string folder_described(const std::string& folder) {
        return folder == "." ? "the current directory" : "the folder " + folder;
    }
    // Appended to old-name messages: nothing for ".", " in /srv/real" for that folder.
    std::string folder_where(const std::string& folder) { return folder == "." ? "" : " in " + folder; }
    std::optional<std::string> flush_folder(const std::string& folder) { return result("flush folder", folder); }
    std::string old_name(const FakePage& page) { return page.old; }
    // The name leaves the disk only if the drop succeeds. A failed drop keeps both page.old and
    // the entry.
    std::optional<std::string> remove_old_name(FakePage& page) {
        if (std::optional<std::string> why = result("drop old", page.page)) return why;
        disk.names.erase(path(page, page.old));
        page.old.clear();
        return std::nullopt;
    }
    // Logged as "keep old". page.old is cleared, but the name stays in disk.names.
    void forget_old_name(FakePage& page) {
        disk.calls.push_back("keep old " + page.page);
        page.old.clear();
    }
    std::size_t link_folders() { return disk.link_folders; }
    // Only the count is logged, so the last call of every commit reads "close N".
    void close_all(std::vector<FakePage*>& pages) { disk.calls.push_back("close " + std::to_string(pages.size())); }
};

// What one commit said and left.
struct Committed {
    BatchReport report;
    // Cut out of disk.calls, so that disk.calls holds only the commit's own calls.
    std::vector<std::string> at_end;  // the calls of the end of the run's folder flush
};

// Stages `pages` (their new files exist), commits them and ends the run.
Committed commit(FakeDisk& disk, std::vector<FakePage> pages) {
    // Batch is default-constructed here, so these cases run under its default limits.
    FakeCalls calls{disk};
    Batch<FakeCalls> batch;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        // Page i gets the hidden name ".pagefix-i.tmp" and is put on the disk, as if its new file
        // had been written. Each is added with 100 bytes and one note.
        pages[i].temp = ".pagefix-" + std::to_string(i) + ".tmp";
        disk.names.insert(path(pages[i], pages[i].temp));
        batch.add(i, 100, pages[i], {"a note"});
    }
    Committed done;
    done.report = batch.commit(calls);
    // The calls made by flush_replaced_folders are moved into at_end and cut from disk.calls. Its
    // errors join the report prefixed "at end: ".
    std::size_t before = disk.calls.size();
    std::vector<std::string> errors = batch.flush_replaced_folders(calls);
    done.at_end.assign(disk.calls.begin() + static_cast<std::ptrdiff_t>(before), disk.calls.end());
    disk.calls.resize(before);
    for (std::string& error : errors) done.report.errors.push_back("at end: " + error);
    return done;
}

// The failures, one per page ("" for a replaced one).
std::vector<std::string> failures(const BatchReport& report) {
    // Pages are listed in the order they were added, with "" for each page that had no failure.
    std::vector<std::string> said;
    for (const PageOutcome& page : report.pages) said.push_back(page.failure.value_or(""));
    return said;
}

const FlushFacts ext4{true, false, false}, no_journal{true, false, true}, tmpfs{true, true, false},
    fuse{false, false, false};
// The folder facts are, in order, flushable, readable and keeps_old_names. plain can be flushed
// and read. keeps_old also keeps old names. unreadable can be flushed but not read. windows can be
// read but not flushed.
const FolderFacts plain{true, true, false}, keeps_old{true, true, true}, unreadable{true, false, false},
    windows{false, true, false};

// Everything logged before the first check is a flush. With ext4 and 200 MiB of others' data
// pending, the whole flush is skipped and each file is flushed alone. In the mixed case, fs2 is
// met first through p0, so its files p0 and p2 are flushed before fs1 is asked about and flushed
// whole.
TEST(Batch, FlushesEveryNewFileBeforeTheFirstRenameAsTheFileSystemAllows) {
    struct Case {
        const char* why;
        std::map<int, FlushFacts> file_systems;
        std::vector<int> pages;  // each page's file system
        std::uint64_t others_dirty;
        bool whole_fails;
        std::vector<std::string> flushes;  // the calls before the first rename
    } cases[] = {
        {"one flush of the whole serves many files", {{1, ext4}}, {1, 1}, 0, false,
         {"ask dirty", "flush fs1"}},
        {"a batch of one flushes its file", {{1, ext4}}, {1}, 0, false, {"flush p0"}},
        {"others' unwritten data would be waited for too", {{1, ext4}}, {1, 1}, 200u << 20, false,
         {"ask dirty", "flush p0", "flush p1"}},
        {"a file system in memory waits for nothing: nobody is asked", {{1, tmpfs}}, {1, 1}, 200u << 20, false,
         {"flush fs1"}},
        {"without a journal the whole is flushed twice", {{1, no_journal}}, {1, 1}, 0, false,
         {"ask dirty", "flush fs1", "flush fs1"}},
        {"a file system whose whole flush need not reach its disk", {{1, fuse}}, {1, 1}, 0, false,
         {"flush p0", "flush p1"}},
        {"a failed whole flush is narrowed down to each file", {{1, ext4}}, {1, 1}, 0, true,
         {"ask dirty", "flush fs1", "flush p0", "flush p1"}},
        {"one file system at a time, in the order first met", {{1, ext4}, {2, fuse}}, {2, 1, 2, 1}, 0, false,
         {"flush p0", "flush p2", "ask dirty", "flush fs1"}},
    };
    for (const Case& c : cases) {
        FakeDisk disk;
        disk.file_systems = c.file_systems;
        disk.folders["."] = plain;
        disk.others_dirty = c.others_dirty;
        disk.whole_flush_fails = c.whole_fails;
        std::vector<FakePage> pages;
        for (std::size_t i = 0; i < c.pages.size(); ++i) pages.push_back({".", "p" + std::to_string(i), c.pages[i]});
        Committed done = commit(disk, pages);
        auto first_rename = std::find_if(disk.calls.begin(), disk.calls.end(),
                                         [](const std::string& call) { return call.rfind("check ", 0) == 0; });
        EXPECT_EQ(std::vector<std::string>(disk.calls.begin(), first_rename), c.flushes) << c.why;
        // No page fails in any of these cases.
        EXPECT_EQ(failures(done.report), std::vector<std::string>(c.pages.size())) << c.why;
    }
}

TEST(Batch, EachFailingStepLeavesItsPageAndSaysWhy) {
    const std::string changed = "changed while being rewritten; left as it is";
    struct Case {
        const char* why;
        std::set<std::string> fails;
        std::vector<std::string> calls;
        std::vector<std::string> failures;
        std::set<std::string> left;  // the new files still there
    } cases[] = {
        {"all goes well: checked and replaced in order, the folder flushed at the end", {},
         {"ask dirty", "flush fs1", "check a", "rename a", "check b", "rename b", "close 2"}, {"", ""}, {}},
        {"a page whose watch saw a change", {"check a"},
         {"ask dirty", "flush fs1", "check a", "remove a", "check b", "rename b", "close 2"}, {changed, ""}, {}},
        {"a refused rename", {"rename b"},
         {"ask dirty", "flush fs1", "check a", "rename a", "check b", "rename b", "remove b", "close 2"},
         {"", "cannot replace the page: Operation not permitted"}, {}},
        {"a new file that cannot be removed after a failure is named", {"rename a", "remove a"},
         {"ask dirty", "flush fs1", "check a", "rename a", "remove a", "check b", "rename b", "close 2"},
         {"cannot replace the page: Operation not permitted; the temporary file .pagefix-0.tmp could not be "
          "removed: Input/output error",
          ""},
         {"./.pagefix-0.tmp"}},
    };
    for (const Case& c : cases) {
        FakeDisk disk;
        disk.file_systems[1] = ext4;
        disk.folders["."] = plain;
        disk.fails = c.fails;
        // Both pages are in "." on ext4, so the flush of the whole precedes the checks.
        Committed done = commit(disk, {{".", "a"}, {".", "b"}});
        EXPECT_EQ(disk.calls, c.calls) << c.why;
        EXPECT_EQ(failures(done.report), c.failures) << c.why;
        EXPECT_TRUE(done.report.errors.empty()) << c.why;
        // A plain folder waits for the end, where it is flushed once.
        EXPECT_EQ(done.at_end, std::vector<std::string>{"flush folder ."}) << c.why;
        EXPECT_EQ(disk.names, c.left) << c.why;
        // What a replaced page could not keep is said with it, and only then.
        for (const PageOutcome& page : done.report.pages) {
            // The note given to add appears as the replaced page's single warning. A failed page
            // carries none.
            EXPECT_EQ(page.warnings.size(), page.failure ? 0u : 1u) << c.why;
        }
    }
}

// Under fuse each file is flushed alone. b's flush fails, so b is removed with no check and no
// rename, and a and c go on.
TEST(Batch, AFileThatFailsItsFlushIsNeverRenamed) {
    FakeDisk disk;
    disk.file_systems[1] = fuse;
    disk.folders["."] = plain;
    disk.fails = {"flush b"};
    Committed done = commit(disk, {{".", "a"}, {".", "b"}, {".", "c"}});
    EXPECT_EQ(disk.calls, (std::vector<std::string>{"flush a", "flush b", "flush c", "check a", "rename a", "remove b",
                                                   "check c", "rename c", "close 3"}));
    EXPECT_EQ(failures(done.report), (std::vector<std::string>{"", "cannot write: Input/output error", ""}));
}

// Where replaced files keep a hidden name until their folder is flushed,
// the folder is flushed after the batch's renames and only then do those
// names go; where that flush fails they stay, each one named.
TEST(Batch, OldNamesGoOnlyOnceTheirFolderIsFlushed) {
    // Under fuse the first two calls are the per-file flushes of a and b. The cases then show
    // renames that keep old names (swap), an immediate folder flush, and what happens to the old
    // names after it.
    struct Case {
        const char* why;
        std::map<std::string, FolderFacts> folders;
        std::set<std::string> fails;
        std::vector<std::string> calls;  // after the flush of the new files
        std::vector<std::string> errors;
        std::set<std::string> left;
    } cases[] = {
        {"old names kept, the folder flushed, then the names dropped", {{".", keeps_old}}, {},
         {"check a", "swap a", "check b", "swap b", "flush folder .", "drop old a", "drop old b", "close 2"}, {}, {}},
        {"a folder that cannot be flushed keeps every old name, each named", {{".", keeps_old}},
         {"flush folder ."},
         {"check a", "swap a", "check b", "swap b", "flush folder .", "keep old a", "keep old b", "close 2"},
         {"cannot flush the current directory: Input/output error", "a: its old file keeps the name .pagefix-0.tmp",
          "b: its old file keeps the name .pagefix-1.tmp"},
         {"./.pagefix-0.tmp", "./.pagefix-1.tmp"}},
        {"an old name that cannot be removed is named", {{".", keeps_old}}, {"drop old b"},
         {"check a", "swap a", "check b", "swap b", "flush folder .", "drop old a", "drop old b", "close 2"},
         {"b: its old file's name .pagefix-1.tmp could not be removed: Input/output error"}, {"./.pagefix-1.tmp"}},
        {"each folder is flushed once, where its pages are", {{".", keeps_old}, {"/srv/real", keeps_old}},
         {"flush folder /srv/real"},
         {"check a", "swap a", "check b", "swap b", "flush folder .", "drop old a", "flush folder /srv/real",
          "keep old b", "close 2"},
         {"cannot flush the folder /srv/real: Input/output error",
          "b: its old file keeps the name .pagefix-1.tmp in /srv/real"},
         {"/srv/real/.pagefix-1.tmp"}},
        {"a folder that may not be read: through its file system, at once", {{".", plain}, {"/srv/real", unreadable}},
         {}, {"check a", "rename a", "check b", "rename b", "flush fs1", "close 2"}, {}, {}},
        {"a folder Windows cannot flush: each replacement stands on its flushed file",
         {{".", windows}, {"/srv/real", windows}}, {}, {"check a", "rename a", "check b", "rename b", "close 2"}, {},
         {}},
    };
    for (const Case& c : cases) {
        FakeDisk disk;
        disk.file_systems[1] = fuse;
        disk.folders = c.folders;
        disk.fails = c.fails;
        // Page b moves to /srv/real only when the case sets that folder up. Otherwise both pages
        // share ".".
        std::string other = c.folders.count("/srv/real") != 0 ? "/srv/real" : ".";
        Committed done = commit(disk, {{".", "a"}, {other, "b"}});
        // Skips the two per-file flushes of a and b.
        std::vector<std::string> after_flush(disk.calls.begin() + 2, disk.calls.end());
        EXPECT_EQ(after_flush, c.calls) << c.why;
        EXPECT_EQ(done.report.errors, c.errors) << c.why;
        EXPECT_EQ(disk.names, c.left) << c.why;
        EXPECT_EQ(failures(done.report), (std::vector<std::string>{"", ""})) << c.why;
    }
}

TEST(Batch, FoldersWaitingForTheEndAreFlushedOnceAndSayWhatFailed) {
    FakeDisk disk;
    disk.file_systems[1] = fuse;
    disk.folders = {{".", plain}, {"/srv/real", plain}};
    disk.fails = {"flush folder /srv/real"};
    Committed done = commit(disk, {{".", "a"}, {"/srv/real", "b"}, {".", "c"}});
    // Two pages in "." still give one flush of that folder. The failure at /srv/real becomes an
    // end error and not a page failure.
    EXPECT_EQ(done.at_end, (std::vector<std::string>{"flush folder .", "flush folder /srv/real"}));
    EXPECT_EQ(done.report.errors,
              std::vector<std::string>{"at end: cannot flush the folder /srv/real: Input/output error"});
}

// Only the folders of replaced pages are flushed.
TEST(Batch, AFolderWithoutAReplacedPageIsNotFlushed) {
    FakeDisk disk;
    disk.file_systems[1] = fuse;
    disk.folders = {{".", keeps_old}, {"/srv/real", plain}};
    // With both renames refused, no page is replaced. Not even the folder that keeps old names is
    // flushed, now or at the end.
    disk.fails = {"rename a", "rename b"};
    Committed done = commit(disk, {{".", "a"}, {"/srv/real", "b"}});
    EXPECT_EQ(disk.calls.back(), "close 2");
    EXPECT_EQ(std::count_if(disk.calls.begin(), disk.calls.end(),
                            [](const std::string& call) { return call.rfind("flush folder", 0) == 0; }),
              0);
    EXPECT_TRUE(done.at_end.empty());
}

// Many folders that links led to, each waiting for its flush, would take
// the next batch's room: past half the limit they are flushed with the
// commit.
TEST(Batch, FoldersOfLinksPastHalfTheLimitAreFlushedWithTheCommit) {
    // 1025 open link folders is past half of the default batch's limit in this test; 1 is not.
    for (std::size_t open : {std::size_t(1), std::size_t(1025)}) {
        FakeDisk disk;
        disk.file_systems[1] = fuse;
        disk.folders = {{".", plain}};
        disk.link_folders = open;
        Committed done = commit(disk, {{".", "a"}});
        // A folder flushed with the commit is the last call logged, after close, and leaves
        // nothing for the end.
        bool flushed_with_commit = disk.calls.back() == "flush folder .";
        EXPECT_EQ(flushed_with_commit, open > 1024) << open;
        EXPECT_EQ(done.at_end.empty(), flushed_with_commit) << open;
    }
}

TEST(Batch, FolderFlushFollowsWhatTheFolderIs) {
    struct Case {
        FolderFacts folder;
        FolderFlush when;
    } cases[] = {
        {plain, FolderFlush::at_end},
        {keeps_old, FolderFlush::now},
        {unreadable, FolderFlush::now_through_fs},
        {{true, false, true}, FolderFlush::now_through_fs},
        {windows, FolderFlush::never},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pagefix::folder_flush(c.folder), c.when)
            << c.folder.flushable << c.folder.readable << c.folder.keeps_old_names;
    }
}

TEST(Batch, IsFullAtItsLimitsAndEmptyAfterItsCommit) {
    FakeDisk disk;
    disk.file_systems[1] = fuse;
    disk.folders["."] = plain;
    FakeCalls calls{disk};
    // Three pages and 1000 bytes at most.
    Batch<FakeCalls> batch(3, 1000);
    EXPECT_TRUE(batch.empty());
    batch.add(0, 10, {".", "a"}, {});
    EXPECT_FALSE(batch.empty());
    EXPECT_FALSE(batch.full(0));
    // One page and two link folders make 3 of 3.
    EXPECT_TRUE(batch.full(2));  // with two folders that links led to
    batch.add(1, 990, {".", "b"}, {});
    // 10 and 990 bytes reach the limit of 1000 with only two pages.
    EXPECT_TRUE(batch.full(0));  // its bytes
    batch.commit(calls);
    // The commit empties the batch, so it is no longer full.
    EXPECT_TRUE(batch.empty());
    EXPECT_FALSE(batch.full(0));
}

}  // namespace
