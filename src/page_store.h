// The pages of the current folder: listing them, asking each what it is,
// reading it whole, and replacing it safely. Everything that touches the
// file system is behind this class; one source per platform implements it.
//
// A page goes open() -> read() -> stage() -> settle(), each step taking the
// value the previous one returned, so that no step can run on a page that
// an earlier step did not produce.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "page_rules.h"
#include "report.h"

namespace pagefix {

#ifdef _WIN32
using NativeName = std::wstring;
#else
using NativeName = std::string;
#endif

struct PageEntry {
    NativeName name;      // as the folder listing gave it
    std::string display;  // the name as printed (UTF-8 on Windows)
    EntryKind kind = EntryKind::unknown;  // what the listing said
};

struct Listing {
    std::vector<PageEntry> pages;  // in the order they are to be handled
    Failure error;                 // the listing itself could not be read
};

// The platform's handles and facts of one page, private to the page store.
struct PageState;

// A page opened for reading: what the file is, before a byte is read.
class OpenPage {
public:
    OpenPage(std::unique_ptr<PageState> state, bool via_link);
    OpenPage(OpenPage&&) noexcept;
    OpenPage& operator=(OpenPage&&) noexcept;
    ~OpenPage();

    FileId id() const;              // the file that the page's name leads to
    FileMark mark() const;          // what tells that file from a later one of the same number
    std::uint64_t links() const;    // how many names that file has
    bool via_link() const { return via_link_; }  // the page is a link to it

private:
    friend class PageStore;
    std::unique_ptr<PageState> state_;
    bool via_link_ = false;
};

// A page read whole. Its bytes live in the store's buffer, which the next
// read() reuses: stage the page before reading another.
class LoadedPage {
public:
    LoadedPage(OpenPage page, char* data, std::size_t size)
        : page_(std::move(page)), data_(data), size_(size) {}

    char* data() { return data_; }
    std::size_t size() const { return size_; }
    FileId id() const { return page_.id(); }
    std::uint64_t links() const { return page_.links(); }
    bool via_link() const { return page_.via_link(); }

private:
    friend class PageStore;
    OpenPage page_;
    char* data_;
    std::size_t size_;
};

// The new content of a page: written in order, head, style block, rest.
using PageParts = std::array<std::string_view, 3>;

// What stage() did with a page.
struct Staging {
    Staging() = default;
    Staging(Failure why) : failure(std::move(why)) {}  // implicit: a failure is an answer
    explicit Staging(LoadedPage page) : again(std::move(page)) {}

    Failure failure;                  // not staged: the page stays as it was
    std::optional<LoadedPage> again;  // no room while the batch holds its new
                                      // files: settle, then stage it again
};

// What became of a staged page once its batch settled.
struct Settled {
    std::size_t tag = 0;                // what the caller gave stage()
    Failure failure;                    // why the page kept its old content
    FileId new_id;                      // the page's new file, when replaced
    FileMark new_mark;                  // and that file as the run left it
    std::vector<std::string> warnings;  // what the new file could not keep
};

// What a settle did: each staged page's outcome, in the order they were
// staged, and the folders whose flush failed after their pages were
// replaced (where they are flushed at once).
struct SettleReport {
    std::vector<Settled> pages;
    std::vector<std::string> errors;
};

class PageStore {
public:
    PageStore();
    ~PageStore();
    PageStore(const PageStore&) = delete;
    PageStore& operator=(const PageStore&) = delete;

    // The pages of the current folder.
    Listing list_pages();

    // Removes what runs that are no longer running left in the current
    // folder (their hidden temporary files); never a file of a run that
    // still goes on. Call after list_pages(). Returns, per file that could
    // not be removed, its name and why.
    std::vector<std::pair<std::string, std::string>> remove_leftovers();

    // A hint that the page will be read soon: the system may start reading
    // it meanwhile. Changes nothing.
    void expect(const PageEntry& page);

    // The file a name of the folder leads to now, through a link where the
    // run would follow it.
    std::optional<FileId> identity(const PageEntry& page);

    // Opens a page for reading. A page that is a link is opened through the
    // file it points to, where the link may be followed.
    Result<OpenPage> open(const PageEntry& page);

    // Reads an opened page whole, or fails and leaves it be.
    Result<LoadedPage> read(OpenPage page);

    // Writes the new content beside the page, with everything the page
    // carries. The page itself is replaced when its batch settles; until
    // then it is untouched. A failure here leaves the page as it was. A
    // file system that is out of room while the batch holds new files gives
    // the page back, to be staged again once the batch has settled.
    Staging stage(LoadedPage page, const PageParts& parts, std::size_t tag);

    // Whether the staged pages should settle before another is staged.
    bool batch_full() const;

    // Makes the staged pages' new content durable and puts each in its
    // page's place, in the order they were staged.
    SettleReport settle();

    // Flushes the folders whose pages were replaced, so that the run's
    // replacements last. Call after the last settle(); returns what failed.
    std::vector<std::string> finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace pagefix
