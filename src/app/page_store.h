// The pages of the current folder: listing them, asking each what it is,
// reading it whole, and replacing it safely. Everything that touches the
// file system is behind the PageStore interface; one source per platform
// implements it.
//
// A page goes open() -> read() -> stage() -> commit_batch(), each taking the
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

#include "batch.h"
#include "file_identity.h"
#include "report.h"
#include "temp_name.h"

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

// What a store keeps of an opened page: each store its own kind, which only
// that store looks into. The run asks it what the file is.
class PageHandle {
public:
    virtual ~PageHandle() = default;
    virtual FileId id() const = 0;            // the file that the page's name leads to
    virtual FileMark mark() const = 0;        // what tells that file from a later one of the same number
    virtual std::uint64_t links() const = 0;  // how many names that file has
};

// A page opened for reading: what the file is, before a byte is read.
class OpenPage {
public:
    OpenPage(std::unique_ptr<PageHandle> handle, bool via_link) : handle_(std::move(handle)), via_link_(via_link) {}

    FileId id() const { return handle_->id(); }
    FileMark mark() const { return handle_->mark(); }
    std::uint64_t links() const { return handle_->links(); }
    bool via_link() const { return via_link_; }  // the page is a link to it

    // For the store that opened the page.
    PageHandle& handle() { return *handle_; }
    const PageHandle& handle() const { return *handle_; }

private:
    std::unique_ptr<PageHandle> handle_;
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

    // For the store that read the page.
    OpenPage& opened() { return page_; }

private:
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
    explicit Staging(LoadedPage page) : no_room(std::move(page)) {}

    Failure failure;                    // not staged: the page stays as it was
    std::optional<LoadedPage> no_room;  // no room while the batch holds its new
                                        // files: commit them, then stage it again
};

// What became of the leftovers of earlier runs.
struct LeftoverReport {
    std::vector<std::pair<std::string, std::string>> not_removed;  // name, and why it could not be removed
    UnknownLeftovers unknown;  // kept, since whether their runs are still going could not be told
};

// What the run asks of the folder. The platform's store is SystemPageStore;
// the tests drive the run through a store of their own.
class PageStore {
public:
    PageStore() = default;
    virtual ~PageStore() = default;
    PageStore(const PageStore&) = delete;
    PageStore& operator=(const PageStore&) = delete;

    // The pages of the current folder.
    virtual Listing list_pages() = 0;

    // Removes what runs that are no longer running left in the current
    // folder (their hidden temporary files); never a file of a run that
    // still goes on. Call after list_pages().
    virtual LeftoverReport remove_leftovers() = 0;

    // A hint that the page will be read soon: the system may start reading
    // it meanwhile. Changes nothing.
    virtual void prefetch(const PageEntry& page) = 0;

    // The file a name of the folder leads to now, through a link where the
    // run would follow it.
    virtual std::optional<FileId> identity(const PageEntry& page) = 0;

    // Opens a page for reading. A page that is a link is opened through the
    // file it points to, where the link may be followed.
    virtual Result<OpenPage> open(const PageEntry& page) = 0;

    // Reads an opened page whole, or fails and leaves it be.
    virtual Result<LoadedPage> read(OpenPage page) = 0;

    // Writes the new content beside the page, with everything the page
    // carries. The page itself is replaced when its batch commits; until
    // then it is untouched. A failure here leaves the page as it was. A
    // file system that is out of room while the batch holds new files gives
    // the page back, to be staged again once the batch has committed.
    virtual Staging stage(LoadedPage page, const PageParts& parts, std::size_t page_index) = 0;

    // Whether the staged pages should be committed before another is staged.
    virtual bool batch_full() const = 0;

    // Makes the staged pages' new content durable and puts each in its
    // page's place, in the order they were staged.
    virtual BatchReport commit_batch() = 0;

    // Flushes the folders whose pages were replaced, so that the run's
    // replacements last. Call after the last commit_batch(); returns what failed.
    virtual std::vector<std::string> flush_replaced_folders() = 0;
};

// The platform's store, in page_store_posix.cpp or page_store_windows.cpp:
// the current folder, as the file system has it.
class SystemPageStore final : public PageStore {
public:
    SystemPageStore();
    ~SystemPageStore() override;

    Listing list_pages() override;
    LeftoverReport remove_leftovers() override;
    void prefetch(const PageEntry& page) override;
    std::optional<FileId> identity(const PageEntry& page) override;
    Result<OpenPage> open(const PageEntry& page) override;
    Result<LoadedPage> read(OpenPage page) override;
    Staging stage(LoadedPage page, const PageParts& parts, std::size_t page_index) override;
    bool batch_full() const override;
    BatchReport commit_batch() override;
    std::vector<std::string> flush_replaced_folders() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace pagefix
