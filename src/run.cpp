#include "run.h"

#include <optional>
#include <string>
#include <string_view>

#include "page_fix.h"
#include "page_store.h"
#include "system.h"

#ifndef PAGEFIX_VERSION
#define PAGEFIX_VERSION "unknown"
#endif

namespace pagefix {
namespace {

constexpr std::string_view usage_text =
    "Usage: pagefix\n"
    "\n"
    "Rewrites in place every *.htm page of the current folder:\n"
    "  \"ILBRK\" becomes \"<br> \", \"GTSS\" becomes \">   \", \"LTSS\" becomes \"   <\",\n"
    "  and a style sheet (Verdana 10pt for body and table cells, bold links)\n"
    "  goes in behind the first \"</title></head>\" or, failing that,\n"
    "  \"</TITLE></HEAD>\".\n"
    "A page is replaced only once its new content is safely written; a page\n"
    "that cannot be handled is reported and left as it was.\n"
    "Exit status: 0 when every page was rewritten, 1 when any failed.\n"
    "\n"
    "  --help     show this text and change nothing\n"
    "  --version  show the version and change nothing\n"
    "Other arguments are ignored.";

// Rewrites one page in place. Returns whether it was rewritten.
bool process_page(PageStore& store, const PageEntry& page) {
    write_line(Stream::out, "Processing " + page.display + "...");
    if (auto note = store.already_rewritten(page)) {
        report(page.display, *note);
        return true;
    }
    if (Failure failure = store.load(page)) {
        report(page.display, *failure);
        return false;
    }
    char* text = store.data();
    std::size_t size = store.size();
    std::size_t split = size;
    std::string_view block;
    if (auto at = fix_page(text, size)) {
        split = *at;
        block = style_block;
    }
    if (Failure failure = store.replace({{{text, split}, block, {text + split, size - split}}})) {
        report(page.display, *failure);
        return false;
    }
    if (store.link_count() > 1) {
        report(page.display, "has " + std::to_string(store.link_count()) +
                                 " hard links; the other names keep the old content");
    }
    return true;
}

// The text that --help or --version asks for, if either is given: the two
// arguments a person tries first, which must never touch a page.
std::optional<std::string_view> asked_for_text(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help") return usage_text;
        if (arg == "--version") return std::string_view("pagefix " PAGEFIX_VERSION);
    }
    return std::nullopt;
}

int scan() {
    PageStore store;
    Listing listing = store.list_pages();
    if (listing.error) {
        report("cannot read the current directory: " + *listing.error);
        return exit_failure;
    }
    if (listing.pages.empty()) {
        write_line(Stream::out, "No *.htm files in current directory!");
        return exit_ok;
    }
    int status = exit_ok;
    for (const PageEntry& page : listing.pages) {
        if (!process_page(store, page)) status = exit_failure;
        if (stop_requested()) break;
    }
    if (Failure failure = store.finish()) {
        report("cannot flush the current directory: " + *failure);
        status = exit_failure;
    }
    if (stop_requested()) stop_now();
    return status;
}

}  // namespace

int run(int argc, const char* const* argv) {
    guard_process();
    int status = exit_ok;
    if (auto text = asked_for_text(argc, argv)) {
        write_line(Stream::out, *text);
    } else {
        status = scan();
    }
    if (Failure failure = flush_output()) {
        report("standard output: " + *failure);
        status = exit_failure;
    }
    return status;
}

}  // namespace pagefix
