#include "run.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "page_fix.h"
#include "page_rules.h"
#include "page_store.h"
#include "system.h"
#include "version.h"

namespace pagefix {
namespace {

constexpr std::string_view usage_text =
    "Usage: pagefix\n"
    "\n"
    "Rewrites in place every *.htm page of the current folder:\n"
    "  \"ILBRK\" becomes \"<br> \", \"GTSS\" becomes \">   \", \"LTSS\" becomes \"   <\",\n"
    "  and a style sheet (Verdana 10pt for body and table cells, bold links)\n"
    "  goes in after the first \"</title></head>\" or, failing that,\n"
    "  \"</TITLE></HEAD>\".\n"
    "A page is replaced only once its new content is safely written, and it\n"
    "keeps its owner, rights and attributes; a page that cannot be handled is\n"
    "reported and left as it was.\n"
    "Exit status: 0 when every page was rewritten, 1 when any failed.\n"
    "\n"
    "  -h, --help  show this text and change nothing\n"
    "  --version   show the version and change nothing\n"
    "Other arguments are ignored.";

// One pass over the folder: each page is announced, opened, read, fixed and
// staged; staged pages settle in batches. The ledger sees that no file is
// rewritten twice, whatever names lead to it.
class Scan {
public:
    int run();

private:
    void process_page(std::size_t index);
    void read_ahead(std::size_t index);
    std::optional<OpenPage> open_unclaimed(const PageEntry& page);
    bool left_alone(const PageEntry& page, const OpenPage& opened);
    void settle();
    std::size_t later_names(std::size_t index, FileId file);
    void fail(const PageEntry& page, const std::string& reason);

    PageStore store_;
    Listing listing_;
    RunLedger ledger_;
    std::vector<FileId> outputs_ = output_files();
    std::vector<std::uint64_t> links_;                  // per page, when staged
    std::vector<bool> via_link_;                        // per page, when staged
    std::vector<FileId> read_ids_;                      // per page, when staged
    std::optional<std::vector<std::optional<FileId>>> names_;  // asked when needed
    int status_ = exit_ok;
};

int Scan::run() {
    listing_ = store_.list_pages();
    if (listing_.error) {
        report("cannot read the current directory: " + *listing_.error);
        return exit_failure;
    }
    if (listing_.pages.empty()) {
        write_line(Stream::out, "No *.htm files in current directory!");
        return exit_ok;
    }
    links_.assign(listing_.pages.size(), 1);
    via_link_.assign(listing_.pages.size(), false);
    read_ids_.assign(listing_.pages.size(), FileId{});
    for (std::size_t i = 0; i < listing_.pages.size() && !stop_requested(); ++i) {
        read_ahead(i);
        process_page(i);
    }
    // The pages in hand are finished even when a stop was asked for: they
    // were announced, and a settle is short.
    settle();
    for (const std::string& error : store_.finish()) {
        report(error);
        status_ = exit_failure;
    }
    if (stop_requested()) stop_now();
    return status_;
}

void Scan::fail(const PageEntry& page, const std::string& reason) {
    report(page.display, reason);
    status_ = exit_failure;
}

// Opens the page; when its file is still waiting in the batch under another
// name (a link, or a second hard link), the batch settles first, so that the
// page is judged by what that name leads to afterwards.
std::optional<OpenPage> Scan::open_unclaimed(const PageEntry& page) {
    Result<OpenPage> opened = store_.open(page);
    if (opened && ledger_.is_staged(opened->id())) {
        opened = std::string();  // closes the page before the batch replaces it
        settle();
        opened = store_.open(page);
    }
    if (!opened) {
        fail(page, opened.reason());
        return std::nullopt;
    }
    return std::move(*opened);
}

bool Scan::left_alone(const PageEntry& page, const OpenPage& opened) {
    if (const std::string* by = ledger_.written_for(opened.id())) {
        warn(page.display, "already rewritten in this run through " + *by + "; left as it is");
        return true;
    }
    if (std::find(outputs_.begin(), outputs_.end(), opened.id()) != outputs_.end()) {
        warn(page.display, "this run's own output goes to this file; left as it is");
        return true;
    }
    return false;
}

// Pages not in the cache are read while earlier ones are handled: the
// system is told of each page a few pages before its turn.
constexpr std::size_t read_ahead_pages = 32;

void Scan::read_ahead(std::size_t index) {
    std::size_t end = std::min(listing_.pages.size(), index + read_ahead_pages + 1);
    for (std::size_t i = index == 0 ? 0 : index + read_ahead_pages; i < end; ++i) store_.expect(listing_.pages[i]);
}

// Rewrites one page in place, or says why not.
void Scan::process_page(std::size_t index) {
    const PageEntry& page = listing_.pages[index];
    write_line(Stream::out, "Processing " + page.display + "...");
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
    links_[index] = loaded->links();
    via_link_[index] = loaded->via_link();
    read_ids_[index] = loaded->id();
    PageParts parts{{{text, split}, block, {text + split, size - split}}};
    Staging staging = store_.stage(std::move(*loaded), parts, index);
    if (staging.again) {
        // The batch's renames give back the room its new files took.
        settle();
        staging = store_.stage(std::move(*staging.again), parts, index);
    }
    if (staging.failure) return fail(page, *staging.failure);
    ledger_.staged(read_ids_[index]);
    if (store_.batch_full()) settle();
}

void Scan::settle() {
    SettleReport settled_batch = store_.settle();
    for (Settled& settled : settled_batch.pages) {
        const PageEntry& page = listing_.pages[settled.tag];
        if (settled.failure) {
            fail(page, *settled.failure);
            continue;
        }
        ledger_.wrote(settled.new_id, page.display);
        for (const std::string& note : settled.warnings) warn(page.display, note);
        if (std::uint64_t links = links_[settled.tag]; links > 1) {
            warn(page.display, hard_link_note(links, later_names(settled.tag, read_ids_[settled.tag]),
                                              via_link_[settled.tag]));
        }
    }
    for (const std::string& error : settled_batch.errors) {
        report(error);
        status_ = exit_failure;
    }
    ledger_.settled();
}

// How many pages after this one still lead to the file it was, by a hard
// link or through a link. The folder's names are asked once; the few that
// matched are asked again, since the rename just gave one of them (the one a
// link led to) a new file.
std::size_t Scan::later_names(std::size_t index, FileId file) {
    if (!names_) {
        names_.emplace();
        for (const PageEntry& page : listing_.pages) names_->push_back(store_.identity(page));
    }
    std::size_t count = 0;
    for (std::size_t i = index + 1; i < names_->size(); ++i) {
        if ((*names_)[i] == file && store_.identity(listing_.pages[i]) == file) ++count;
    }
    return count;
}

// The text that -h, --help or --version asks for, if any is given: the
// arguments a person tries first, which must never touch a page.
std::optional<std::string_view> asked_for_text(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") return usage_text;
        if (arg == "--version") return std::string_view("pagefix " PAGEFIX_VERSION);
    }
    return std::nullopt;
}

// Arguments change nothing, but a person who typed `pagefix ~/site` in the
// wrong folder should see that the folder was not taken.
void note_ignored_arguments(int argc, const char* const* argv) {
    if (argc < 2) return;
    std::string list;
    for (int i = 1; i < argc; ++i) list += (i > 1 ? " " : "") + std::string(argv[i]);
    report("warning: arguments are ignored (pagefix works on the current folder): " + list);
}

}  // namespace

int run(int argc, const char* const* argv) {
    if (!guard_process()) return exit_failure;
    int status = exit_ok;
    if (auto text = asked_for_text(argc, argv)) {
        write_line(Stream::out, *text);
    } else {
        note_ignored_arguments(argc, argv);
        status = Scan().run();
    }
    if (Failure failure = flush_output()) {
        report("standard output: " + *failure);
        status = exit_failure;
    }
    return status;
}

}  // namespace pagefix
