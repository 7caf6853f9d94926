// The run's decisions, driven through a page store and a console held in
// memory: which pages are rewritten, which are left and why, what the run
// says, its exit status, and the order of the store's steps where the order
// is the point.
#include <cctype>
#include <functional>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_page_store.h"
#include "page_fix.h"
#include "run.h"

namespace pagefix {
namespace {

// The content test asserts that fixed differs from page, so a page left as it was can be told
// apart from a rewritten one.
const std::string page(unfixed_page);
const std::string fixed = fixed_page(page);

using Calls = std::vector<std::string>;

// One row of the parameterised table: given prepares both fakes before run_folder, and the test
// then checks the console's lines, the exit status and, where set, the store's steps.
struct Case {
    const char* what;
    // Gets the console too, so that a case can set what the console reports, such as its outputs
    // or the page after which a stop arrives.
    std::function<void(FakePageStore&, FakeConsole&)> given;
    // Each entry carries its stream's prefix, "out: " or "err: ", so the interleaving of the two
    // streams is checked as well as their text.
    std::vector<std::string> lines;  // both streams, in order
    int status;
    // Left unset, the test does not compare store.calls(), so a case about messages alone does not
    // pin the order of the store's steps.
    std::optional<Calls> calls = std::nullopt;  // the store's steps, where they are the point
};

// Found by GoogleTest through argument-dependent lookup, so a failing case is printed by its
// description instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.what; }

// The progress line as the console records it on standard output: processing("a.htm") gives "out:
// Processing a.htm...".
std::string processing(const std::string& name) { return "out: Processing " + name + "..."; }

// The cases expect these pages to be handled in the order they are added: a, then b, then c.
void three_pages(FakePageStore& store) {
    store.add_file("a.htm");
    store.add_file("b.htm");
    store.add_file("c.htm");
}

// The console's lines for three_pages when nothing goes to standard error.
const std::vector<std::string> three_processed = {processing("a.htm"), processing("b.htm"), processing("c.htm")};

// Takes lines by value, so shared constants such as three_processed stay unchanged:
// with(three_processed, {x}) gives four lines, with x last.
std::vector<std::string> with(std::vector<std::string> lines, const std::vector<std::string>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

const Case cases[] = {
    {"an empty folder",
     [](FakePageStore&, FakeConsole&) {},
     {"out: No *.htm files in current directory!"},
     exit_ok,
     Calls{}},
    {"a listing that fails touches nothing",
     [](FakePageStore& store, FakeConsole&) {
         store.add_file("a.htm");
         // The listing fails although a.htm exists, so no page is opened: the calls stay empty and
         // the status is exit_failure.
         store.fail_listing("Permission denied");
     },
     {"err: pagefix: cannot read the current directory: Permission denied"},
     exit_failure,
     Calls{}},
    {"a leftover that stays is a note, and the run goes on",
     [](FakePageStore& store, FakeConsole&) {
         store.add_file("a.htm");
         // A leftover that cannot be removed is only a warning: a.htm is still processed after it,
         // and the status stays exit_ok.
         store.leave_leftover(".pagefix-0123456789ab.tmp", "Permission denied");
     },
     {"err: pagefix: warning: .pagefix-0123456789ab.tmp: left by an earlier run that ended early, and cannot be "
      "removed: Permission denied",
      processing("a.htm")},
     exit_ok},
    {"leftovers kept without knowing whether their runs still go are told once, and the run goes on",
     [](FakePageStore& store, FakeConsole&) {
         store.add_file("a.htm");
         store.keep_unknown_leftover("No locks available");
         // Two leftovers kept for the same reason give one warning that counts 2, not one warning
         // each.
         store.keep_unknown_leftover("No locks available");
     },
     {"err: pagefix: warning: 2 files left by earlier runs were kept: whether a run is still going cannot be asked (No "
      "locks available)",
      processing("a.htm")},
     exit_ok},
    {"pages commit together, and the folders are flushed after the last commit",
     [](FakePageStore& store, FakeConsole&) { three_pages(store); },
     three_processed,
     exit_ok,
     Calls{"open a.htm", "read a.htm", "stage a.htm", "open b.htm", "read b.htm", "stage b.htm", "open c.htm",
      "read c.htm", "stage c.htm", "commit", "replace a.htm", "replace b.htm", "replace c.htm", "flush folders"}},
    {"a full batch commits before the next page",
     [](FakePageStore& store, FakeConsole&) {
         three_pages(store);
         // With batches of two, the commit follows b.htm's staging, c.htm goes into a second
         // batch, and the folders are flushed once, after the last commit.
         store.set_batch_pages(2);
     },
     three_processed,
     exit_ok,
     Calls{"open a.htm", "read a.htm", "stage a.htm", "open b.htm", "read b.htm", "stage b.htm", "commit",
      "replace a.htm", "replace b.htm", "open c.htm", "read c.htm", "stage c.htm", "commit", "replace c.htm",
      "flush folders"}},
    {"a page that cannot be opened is reported at its turn",
     [](FakePageStore& store, FakeConsole&) {
         three_pages(store);
         // b.htm's error follows its own progress line and comes before c.htm's; the run goes on
         // to c.htm but ends with exit_failure.
         store.fail("b.htm", Step::open, "cannot open: Permission denied");
     },
     {processing("a.htm"), processing("b.htm"), "err: pagefix: b.htm: cannot open: Permission denied",
      processing("c.htm")},
     exit_failure},
    {"a page that cannot be read",
     [](FakePageStore& store, FakeConsole&) {
         three_pages(store);
         store.fail("b.htm", Step::read, "cannot read: Input/output error");
     },
     {processing("a.htm"), processing("b.htm"), "err: pagefix: b.htm: cannot read: Input/output error",
      processing("c.htm")},
     exit_failure},
    {"a page out of memory is reported, and the run goes on",
     [](FakePageStore& store, FakeConsole&) {
         three_pages(store);
         // Running out of memory while reading is one page's failure with a fixed message, whereas
         // MemoryGoneInACommitEndsTheRun shows that the same shortage in a commit throws.
         store.fail("b.htm", Step::read_memory);
     },
     {processing("a.htm"), processing("b.htm"), "err: pagefix: b.htm: Not enough memory", processing("c.htm")},
     exit_failure},
    {"a page that cannot be staged",
     [](FakePageStore& store, FakeConsole&) {
         three_pages(store);
         store.fail("b.htm", Step::stage, "cannot write: Disk quota exceeded");
     },
     {processing("a.htm"), processing("b.htm"), "err: pagefix: b.htm: cannot write: Disk quota exceeded",
      processing("c.htm")},
     exit_failure},
    {"page 2 of 3 fails its flush: reported when the batch commits, the others replaced",
     [](FakePageStore& store, FakeConsole&) {
         three_pages(store);
         // The error comes only after all three progress lines, because the single batch commits
         // after c.htm is staged; replace b.htm is absent from the calls, while a.htm and c.htm
         // are still replaced.
         store.fail("b.htm", Step::commit, "cannot flush: Input/output error");
     },
     with(three_processed, {"err: pagefix: b.htm: cannot flush: Input/output error"}),
     exit_failure,
     Calls{"open a.htm", "read a.htm", "stage a.htm", "open b.htm", "read b.htm", "stage b.htm", "open c.htm",
      "read c.htm", "stage c.htm", "commit", "replace a.htm", "replace c.htm", "flush folders"}},
    {"no room while the batch holds new files: commit, then one more try",
     [](FakePageStore& store, FakeConsole&) {
         three_pages(store);
         // b.htm finds no room while a.htm is staged: the run commits to replace a.htm, stages
         // b.htm again with success, and b.htm is replaced with c.htm in the next batch, so
         // nothing is reported.
         store.fail("b.htm", Step::no_room, "cannot write: No space left on device");
     },
     three_processed,
     exit_ok,
     Calls{"open a.htm", "read a.htm", "stage a.htm", "open b.htm", "read b.htm", "stage b.htm", "commit",
      "replace a.htm", "stage b.htm", "open c.htm", "read c.htm", "stage c.htm", "commit", "replace b.htm",
      "replace c.htm", "flush folders"}},
    {"no room with nothing staged is the page's failure",
     [](FakePageStore& store, FakeConsole&) {
         store.add_file("a.htm");
         // With nothing staged, no commit can give room back, so a.htm fails; an empty commit and
         // the folder flush still happen.
         store.fail("a.htm", Step::no_room, "cannot write: No space left on device");
     },
     {processing("a.htm"), "err: pagefix: a.htm: cannot write: No space left on device"},
     exit_failure,
     Calls{"open a.htm", "read a.htm", "stage a.htm", "commit", "flush folders"}},
    {"a folder flush that fails in a commit",
     [](FakePageStore& store, FakeConsole&) {
         three_pages(store);
         store.set_batch_pages(2);
         // The error appears between b.htm's and c.htm's progress lines, so it comes from the
         // first batch's commit; it names no page, and c.htm is still processed.
         store.fail_flush(1, "cannot flush the current folder: Input/output error");
     },
     {processing("a.htm"), processing("b.htm"), "err: pagefix: cannot flush the current folder: Input/output error",
      processing("c.htm")},
     exit_failure},
    {"a folder flush that fails at the end",
     [](FakePageStore& store, FakeConsole&) {
         store.add_file("a.htm");
         // The last folder flush fails after every page has gone through; its error alone makes
         // the status exit_failure.
         store.fail_folder_flush("cannot flush the current folder: Input/output error");
     },
     {processing("a.htm"), "err: pagefix: cannot flush the current folder: Input/output error"},
     exit_failure},
    {"what a new file could not keep is a note after its page is replaced",
     [](FakePageStore& store, FakeConsole&) {
         three_pages(store);
         // The note comes after all three progress lines, because a.htm is replaced only when the
         // single batch commits at the end; a note does not change the status.
         store.note_for("a.htm", "the extended attributes could not be kept");
     },
     with(three_processed, {"err: pagefix: warning: a.htm: the extended attributes could not be kept"}),
     exit_ok},
    {"a second name of a file in the batch: commit first, then rewrite what it leads to",
     [](FakePageStore& store, FakeConsole&) {
         store.add_file("a.htm");
         // b.htm is a second hard link to a.htm's file: opening b.htm makes the run commit and
         // replace a.htm first, then open b.htm again and rewrite it as a file of its own.
         store.add_hard_link("b.htm", "a.htm");
     },
     {processing("a.htm"), processing("b.htm"),
      "err: pagefix: warning: a.htm: has 2 hard links; this name now has a file of its own; the other name is a "
      "page that this run comes to later"},
     exit_ok,
     Calls{"open a.htm", "read a.htm", "stage a.htm", "open b.htm", "commit", "replace a.htm", "open b.htm",
      "read b.htm", "stage b.htm", "commit", "replace b.htm", "flush folders"}},
    {"a second name that is not a page keeps the old content",
     [](FakePageStore& store, FakeConsole&) {
         store.add_file("a.htm");
         // a.txt is a second name that the run never processes, so the only lines are a.htm's
         // progress and a warning that the other name keeps the old content.
         store.add_hard_link("a.txt", "a.htm", false);
     },
     {processing("a.htm"),
      "err: pagefix: warning: a.htm: has 2 hard links; this name now has a file of its own, and the other name "
      "keeps the old content"},
     exit_ok},
    {"a link to a page already rewritten is left",
     [](FakePageStore& store, FakeConsole&) {
         store.add_file("a.htm");
         // On opening b.htm the run commits, opens it again, sees that it leads to the page
         // already rewritten and leaves it: b.htm has no read or stage, and the second commit is
         // empty.
         store.add_link("b.htm", "a.htm");
     },
     {processing("a.htm"), processing("b.htm"),
      "err: pagefix: warning: b.htm: already rewritten in this run through a.htm; left as it is"},
     exit_ok,
     Calls{"open a.htm", "read a.htm", "stage a.htm", "open b.htm", "commit", "replace a.htm", "open b.htm",
      "commit", "flush folders"}},
    {"a page a link led to earlier is left",
     [](FakePageStore& store, FakeConsole&) {
         store.add_link("a.htm", "b.htm");
         store.add_file("b.htm");
         // The link comes first, and batches of one make a.htm's commit rewrite b.htm before
         // b.htm's own turn, which is then left as already rewritten.
         store.set_batch_pages(1);
     },
     {processing("a.htm"), processing("b.htm"),
      "err: pagefix: warning: b.htm: already rewritten in this run through a.htm; left as it is"},
     exit_ok},
    {"a link whose target fails to commit is judged again",
     [](FakePageStore& store, FakeConsole&) {
         store.add_file("a.htm");
         store.add_link("b.htm", "a.htm");
         // a.htm's commit fails, so b.htm no longer counts as rewritten: it is read and staged
         // itself, and the second commit replaces a.htm, the file it leads to.
         store.fail("a.htm", Step::commit, "cannot replace: Permission denied");
     },
     {processing("a.htm"), processing("b.htm"), "err: pagefix: a.htm: cannot replace: Permission denied"},
     exit_failure,
     Calls{"open a.htm", "read a.htm", "stage a.htm", "open b.htm", "commit", "open b.htm", "read b.htm",
      "stage b.htm", "commit", "replace a.htm", "flush folders"}},
    {"a file that took the number of one this run wrote is rewritten",
     [](FakePageStore& store, FakeConsole&) {
         store.add_file("a.htm");
         store.add_file("b.htm");
         store.set_batch_pages(1);
         // Once b.htm is opened, the store gives it the number that a.htm had; since a.htm was
         // already committed with batches of one, the run must still rewrite b.htm and not take it
         // for a file already done.
         store.after("open b.htm", [&store] { store.give_number("b.htm", "a.htm"); });
     },
     {processing("a.htm"), processing("b.htm")},
     exit_ok,
     Calls{"open a.htm", "read a.htm", "stage a.htm", "commit", "replace a.htm", "open b.htm", "read b.htm",
      "stage b.htm", "commit", "replace b.htm", "commit", "flush folders"}},
    {"the run's own output is left without being opened, where the program writing it may hold it",
     [](FakePageStore& store, FakeConsole& console) {
         store.add_file("a.htm");
         store.add_file("log.htm");
         store.fail("log.htm", Step::open, "cannot open: Sharing violation");
         // log.htm's identity is among the console's outputs, so the run leaves it without opening
         // it; an open would fail here with a sharing violation, yet the status stays exit_ok.
         console.outputs = {store.id_of("log.htm")};
     },
     {processing("a.htm"), processing("log.htm"),
      "err: pagefix: warning: log.htm: this run's own output goes to this file; left as it is"},
     exit_ok,
     Calls{"open a.htm", "read a.htm", "stage a.htm", "commit", "replace a.htm", "flush folders"}},
    {"a stop between pages finishes the pages in hand and no more",
     [](FakePageStore& store, FakeConsole& console) {
         three_pages(store);
         // The stop arrives after b.htm's turn: the two staged pages are committed and the folders
         // flushed, and c.htm is never opened.
         console.stop_after = "b.htm";
     },
     {processing("a.htm"), processing("b.htm")},
     exit_ok,
     Calls{"open a.htm", "read a.htm", "stage a.htm", "open b.htm", "read b.htm", "stage b.htm", "commit",
      "replace a.htm", "replace b.htm", "flush folders"}},
};

class RunOrchestration : public ::testing::TestWithParam<Case> {};

TEST_P(RunOrchestration, SaysAndDoesWhatTheFolderCallsFor) {
    const Case& c = GetParam();
    FakePageStore store;
    FakeConsole console;
    c.given(store, console);
    int status = run_folder(store, console);
    EXPECT_EQ(console.lines, c.lines);
    EXPECT_EQ(status, c.status);
    if (c.calls) {
        EXPECT_EQ(store.calls(), *c.calls);
    }
    // For every case, the store's record of steps taken out of their allowed order must stay
    // empty.
    EXPECT_EQ(store.violations(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, RunOrchestration, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // Every character that is not a letter or digit becomes '_', so "an
                             // empty folder" becomes "an_empty_folder"; the cast keeps
                             // std::isalnum defined for bytes above 127.
                             std::string name;
                             for (const char* p = info.param.what; *p != '\0'; ++p) {
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

// What the pages hold afterwards: every page rewritten once, whatever names
// lead to it; a failed page as it was; a name that is not a page as it was.
TEST(RunOrchestrationContent, EachFileIsRewrittenOnce) {
    FakePageStore store;
    FakeConsole console;
    // Guards the checks below: if fixed equaled page, a page left untouched would pass as
    // rewritten.
    ASSERT_NE(fixed, page);
    store.add_file("a.htm", page);
    store.add_hard_link("b.htm", "a.htm");
    store.add_link("c.htm", "a.htm");
    store.add_hard_link("a.txt", "a.htm", false);
    store.add_file("d.htm", page);
    // d.htm's commit fails, so it keeps its old content and the run ends with exit_failure.
    store.fail("d.htm", Step::commit, "cannot flush: Input/output error");
    store.add_file("e.htm", fixed);
    EXPECT_EQ(run_folder(store, console), exit_failure);
    EXPECT_EQ(store.content("a.htm"), fixed);
    // b.htm, a hard link, and c.htm, a link, reach a.htm's file, so they read fixed, though that
    // file was rewritten once.
    EXPECT_EQ(store.content("b.htm"), fixed);
    EXPECT_EQ(store.content("c.htm"), fixed);
    EXPECT_EQ(store.content("a.txt"), page);
    EXPECT_EQ(store.content("d.htm"), page);
    EXPECT_EQ(store.content("e.htm"), fixed);  // a fixed page stays as it is
    EXPECT_EQ(store.violations(), std::vector<std::string>{});
}

// Memory that runs out in a commit, whose batch is part done: the run
// cannot go on, and says so to its caller.
TEST(RunOrchestrationContent, MemoryGoneInACommitEndsTheRun) {
    FakePageStore store;
    FakeConsole console;
    three_pages(store);
    // With batches of one, a.htm is already committed when b.htm's commit runs out of memory.
    store.set_batch_pages(1);
    store.fail("b.htm", Step::commit_memory);
    EXPECT_THROW(run_folder(store, console), std::bad_alloc);
    // Only two progress lines: c.htm never starts, and the exception leaves run_folder with no
    // error line printed.
    EXPECT_EQ(console.lines, (std::vector<std::string>{processing("a.htm"), processing("b.htm")}));
}

// A copy made with `cp -al` gives every page a second name elsewhere: the
// note for each page asks only the names that led to its file, not every
// later page, so the run asks a few times per page however many there are.
TEST(RunOrchestrationContent, HardLinkNotesAskAFewNamesPerPage) {
    for (std::size_t pages : {10u, 1000u}) {
        FakePageStore store;
        FakeConsole console;
        for (std::size_t i = 0; i < pages; ++i) {
            // Adding 10000 keeps every number at five digits, so the names sort in the order they
            // were made.
            std::string name = "p" + std::to_string(10000 + i);
            store.add_file(name + ".htm");
            store.add_hard_link(name + ".txt", name + ".htm", false);
        }
        store.add_hard_link("p10000-copy.htm", "p10000.htm");  // one file with a later name in the run
        EXPECT_EQ(run_folder(store, console), exit_ok);
        std::size_t notes = 0;
        for (const std::string& line : console.lines) notes += line.find("hard links") != std::string::npos;
        // For 10 pages the count is 11: the extra note comes from p10000, which has a second page
        // name besides its .txt name.
        EXPECT_EQ(notes, pages + 1) << "a note for each name of a file with other names";
        // For 1000 pages the bound is 3003 questions; asking each page about every later page
        // would take about half a million.
        EXPECT_LE(store.identity_calls(), 3 * (pages + 1)) << pages << " pages";
        EXPECT_EQ(store.violations(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace pagefix
