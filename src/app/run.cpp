#include "run.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "page_fix.h"
#include "page_store.h"
#include "run_ledger.h"
#include "run_output.h"
#include "system.h"
#include "version.h"

namespace pagefix {
namespace {

// Memory ran out where the run cannot go on: in the middle of a batch's
// commit.
struct CannotGoOn {};

constexpr const char* own_output_note = "this run's own output goes to this file; left as it is";

// What the run keeps of a staged page for its notes once the batch has
// replaced it: the file that was read, and how the page's name led there.
struct PageRecord {
    FileId read_id;           // the file the page was read from
    std::uint64_t links = 1;  // how many names that file had
    bool via_link = false;    // the page is a link to it
};

// Closes an opened page now, rather than when its variable next changes.
void close_page(Result<OpenPage>& opened) { opened = Result<OpenPage>(std::string()); }

// One run over a folder: each page is announced, opened, read, fixed and
// staged; the staged pages are committed in batches (their new files
// flushed, then put in their pages' places). The ledger sees that no file
// is rewritten twice, whatever names lead to it.
class FolderRun {
public:
    FolderRun(PageStore& store, Console& console) : store_(store), console_(console) {}
    int run();

private:
    void process_page(std::size_t index);
    void read_ahead(std::size_t index);
    std::optional<OpenPage> open_unclaimed(const PageEntry& page);
    bool left_alone(const PageEntry& page, const OpenPage& opened);
    void commit_batch();
    void commit_and_report_batch();
    std::size_t later_names(std::size_t index, FileId file);
    void fail(const PageEntry& page, const std::string& reason);

    PageStore& store_;
    Console& console_;
    Listing listing_;
    RunLedger ledger_;
    std::vector<FileId> outputs_ = console_.output_files();
    std::vector<PageRecord> records_;         // one per listed page, filled in when it is staged
    std::optional<NameIndex> names_by_file_;  // the folder's names, asked when a note first needs them
    int status_ = exit_ok;
};

int FolderRun::run() {
    listing_ = store_.list_pages();
    if (listing_.error) {
        report(console_, "cannot read the current directory: " + *listing_.error);
        return exit_failure;
    }
    LeftoverReport leftovers = store_.remove_leftovers();
    for (const auto& [name, why] : leftovers.not_removed) {
        warn(console_, name, "left by an earlier run that ended early, and cannot be removed: " + why);
    }
    if (leftovers.unknown.count() > 0) warn(console_, leftovers.unknown.what(), leftovers.unknown.why());
    if (listing_.pages.empty()) {
        console_.line(Stream::out, "No *.htm files in current directory!");
        return exit_ok;
    }
    records_.resize(listing_.pages.size());
    for (std::size_t i = 0; i < listing_.pages.size() && !console_.stop_requested(); ++i) {
        try {
            read_ahead(i);
            process_page(i);
        } catch (const std::bad_alloc&) {
            // What the page took is given back as the exception leaves; the
            // batch commits, and the run goes on, as far as memory allows.
            fail(listing_.pages[i], "Not enough memory");
        }
        if (store_.batch_full()) commit_batch();
    }
    // The pages in hand are finished even when a stop was asked for: they
    // were announced, and a commit is short.
    commit_batch();
    for (const std::string& error : store_.flush_replaced_folders()) {
        report(console_, error);
        status_ = exit_failure;
    }
    return status_;
}

void FolderRun::fail(const PageEntry& page, const std::string& reason) {
    report(console_, page.display, reason);
    status_ = exit_failure;
}

// Opens the page; when its file is still waiting in the batch under another
// name (a link, or a second hard link), the batch commits first, so that the
// page is judged by what that name leads to afterwards.
std::optional<OpenPage> FolderRun::open_unclaimed(const PageEntry& page) {
    // The run's own output is recognised before the page is opened: opening
    // it could fail for the hold of the program that writes it (Windows).
    if (!outputs_.empty()) {
        if (std::optional<FileId> id = store_.identity(page); id && is_run_output(outputs_, *id)) {
            warn(console_, page.display, own_output_note);
            return std::nullopt;
        }
    }
    Result<OpenPage> opened = store_.open(page);
    if (opened && ledger_.is_staged(opened->id())) {
        close_page(opened);  // before the batch replaces its file
        commit_batch();
        opened = store_.open(page);
    }
    if (!opened) {
        fail(page, opened.reason());
        return std::nullopt;
    }
    return std::move(*opened);
}

bool FolderRun::left_alone(const PageEntry& page, const OpenPage& opened) {
    // A number that this run wrote may have been given to another file
    // since: only the file itself counts.
    const RunLedger::Written* by = ledger_.written(opened.id());
    if (by != nullptr && same_written_file(by->mark, opened.mark())) {
        warn(console_, page.display, "already rewritten in this run through " + by->page + "; left as it is");
        return true;
    }
    if (is_run_output(outputs_, opened.id())) {
        warn(console_, page.display, own_output_note);
        return true;
    }
    return false;
}

// Pages not in the cache are read while earlier ones are handled: the
// system is told of each page a few pages before its turn.
constexpr std::size_t read_ahead_pages = 32;

void FolderRun::read_ahead(std::size_t index) {
    std::size_t end = std::min(listing_.pages.size(), index + read_ahead_pages + 1);
    for (std::size_t i = index == 0 ? 0 : index + read_ahead_pages; i < end; ++i) store_.prefetch(listing_.pages[i]);
}

// Rewrites one page in place, or says why not.
void FolderRun::process_page(std::size_t index) {
    const PageEntry& page = listing_.pages[index];
    console_.line(Stream::out, "Processing " + page.display + "...");
    std::optional<OpenPage> opened = open_unclaimed(page);
    if (!opened || left_alone(page, *opened)) return;
    Result<LoadedPage> loaded = store_.read(std::move(*opened));
    if (!loaded) return fail(page, loaded.reason());
    char* text = loaded->data();
    std::size_t size = loaded->size();
    std::size_t split = size;
    std::string_view block;
    if (auto at = fix_page(text, size)) {
        split = *at;
        block = style_block;
    }
    PageRecord& record = records_[index];
    record = {loaded->id(), loaded->links(), loaded->via_link()};
    PageParts parts{{{text, split}, block, {text + split, size - split}}};
    Staging staging = store_.stage(std::move(*loaded), parts, index);
    if (staging.no_room) {
        // The batch's renames give back the room its new files took.
        commit_batch();
        staging = store_.stage(std::move(*staging.no_room), parts, index);
    }
    if (staging.failure) return fail(page, *staging.failure);
    ledger_.staged(record.read_id);
}

// Commits the batch and says what became of each of its pages. Memory
// that runs out here ends the run: the batch may be part done.
void FolderRun::commit_batch() {
    try {
        commit_and_report_batch();
    } catch (const std::bad_alloc&) {
        throw CannotGoOn{};
    }
}

void FolderRun::commit_and_report_batch() {
    BatchReport batch = store_.commit_batch();
    for (PageOutcome& outcome : batch.pages) {
        const PageEntry& page = listing_.pages[outcome.page_index];
        if (outcome.failure) {
            fail(page, *outcome.failure);
            continue;
        }
        ledger_.wrote(outcome.new_id, outcome.new_mark, page.display);
        for (const std::string& note : outcome.warnings) warn(console_, page.display, note);
        if (const PageRecord& record = records_[outcome.page_index]; record.links > 1) {
            warn(console_, page.display,
                 hard_link_note(record.links, later_names(outcome.page_index, record.read_id), record.via_link));
        }
    }
    for (const std::string& error : batch.errors) {
        report(console_, error);
        status_ = exit_failure;
    }
    ledger_.batch_committed();
}

// How many pages after this one still lead to the file it was, by a hard
// link or through a link. The folder's names are asked once; the few that
// matched are asked again, since the rename just gave one of them (the one a
// link led to) a new file.
std::size_t FolderRun::later_names(std::size_t index, FileId file) {
    if (!names_by_file_) {
        std::vector<std::optional<FileId>> names;
        for (const PageEntry& page : listing_.pages) names.push_back(store_.identity(page));
        names_by_file_.emplace(names);
    }
    std::size_t count = 0;
    for (std::size_t i : names_by_file_->later(index, file)) count += store_.identity(listing_.pages[i]) == file;
    return count;
}

// The tool's own text (the help, the version): lines separated by '\n',
// each ended as the platform ends lines, none escaped.
void show(std::string_view text) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        write_line(Stream::out, text.substr(0, end), Text::own_words);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
}

// A run that memory does not suffice for ends with one line; the new files
// of a batch not yet committed are removed as it unwinds, and every page is
// old or new. The line is written without taking memory.
int run_current_folder() {
    try {
        SystemPageStore store;
        int status = run_folder(store, process_console());
        if (stop_requested()) stop_now();
        return status;
    } catch (const std::bad_alloc&) {
    }
    std::fputs("pagefix: not enough memory to go on; the pages not yet rewritten are left as they are\n", stderr);
    return exit_failure;
}

}  // namespace

int run_folder(PageStore& store, Console& console) {
    try {
        return FolderRun(store, console).run();
    } catch (const CannotGoOn&) {
        throw std::bad_alloc();
    }
}

int run(const std::vector<Argument>& args) {
    if (!guard_process()) return exit_failure;
    std::vector<std::string> shown;
    for (const Argument& arg : args) shown.push_back(arg.shown);
    CommandLine line = read_command_line(shown, this_platform, [&args](std::size_t i) { return ask_about(args[i].native); });
    int status = exit_ok;
    switch (line.action) {
        case CommandLine::Action::help:
            show(help_text(this_platform));
            break;
        case CommandLine::Action::version:
            show("pagefix " PAGEFIX_VERSION "\n");
            break;
        case CommandLine::Action::usage_error:
            report(line.message);
            write_line(Stream::err, try_help, Text::own_words);
            return exit_usage;
        case CommandLine::Action::cannot_enter:
            report(shown[*line.folder], line.message);
            return exit_failure;
        case CommandLine::Action::run:
            if (line.folder) {
                if (Failure failure = enter_folder(args[*line.folder].native)) {
                    report(shown[*line.folder], cannot_enter(*failure));
                    return exit_failure;
                }
            }
            status = run_current_folder();
            break;
    }
    if (Failure failure = flush_output()) {
        report("standard output: " + *failure);
        status = exit_failure;
    }
    if (stop_requested()) stop_now();  // the reader went away at the last lines
    return status;
}

}  // namespace pagefix
