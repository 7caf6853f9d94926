// A page opened for reading, without effects on what it is not: not a
// link followed, not a FIFO let go, not a device opened.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "fd_posix.h"
#include "folder_posix.h"
#include "page_store.h"

namespace pagefix {

// A read lease on an opened page (Linux), for as long as it is held: the
// kernel refuses one while another program has the page open for writing,
// and breaks it when one opens the page for writing (or truncates it)
// later. The break comes as SIGIO, whose handler gives the lease up at once,
// so that the opener waits no longer than that, and marks it in a table
// that the handler can reach.
class PageLease {
public:
    PageLease() = default;
    PageLease(PageLease&& other) noexcept : slot_(std::exchange(other.slot_, -1)) {}
    PageLease& operator=(PageLease&& other) noexcept {
        if (this != &other) {
            forget();
            slot_ = std::exchange(other.slot_, -1);
        }
        return *this;
    }
    PageLease(const PageLease&) = delete;
    PageLease& operator=(const PageLease&) = delete;
    ~PageLease() { forget(); }

    // Takes a read lease on `fd`, the page open for reading only; 0, or
    // the errno why not (EAGAIN: open for writing elsewhere).
    int take(int fd) noexcept;
    // Whether another program opened the page for writing since.
    bool broken() const noexcept;
    // Ends its entry; before the page's descriptor is closed.
    void forget() noexcept;

private:
    int slot_ = -1;
};

// What the POSIX store keeps of an opened page.
struct PageState final : PageHandle {
    Fd file;                         // the page, open for reading
    PageLease lease;                 // on `file`, where one was taken
    std::shared_ptr<Folder> folder;  // where the page's file lives
    std::string name;                // the file's name there
    struct stat st {};               // the file when it was opened
    int watch = -1;                  // a change watch on the file, or -1

    FileId id() const override;
    FileMark mark() const override;
    std::uint64_t links() const override;
};

// What a stat says the file is.
EntryKind stat_kind(const struct stat& st);

// Opens `name` for reading only once it is known to be a regular file:
// opening a FIFO or a device can have effects of its own (a writer waiting
// on a FIFO is let go, and what it writes is lost), and the name may have
// been given to one since the listing. On Linux the name is opened as a path
// first, asked, and reopened through that descriptor, which nobody can swap.
// On failure the descriptor is invalid and `st` says what was found (errno
// 0), or errno says why; `link` is set for a link.
Fd open_regular(int folder, const std::string& name, struct stat& st, bool& link);

// Only regular files are pages, and only those that this process (`euid`)
// may write: a page is refused as opening it for writing would refuse it.
Failure check_page(const PageState& state, uid_t euid);

// Takes the page's lease where it may be asked (see ask_for_lease); a page
// that another program has open for writing is left as it is.
// `refused_to_runner` is set where a page not the runner's was refused one.
Failure lease_page(PageState& state, uid_t euid, bool& refused_to_runner);

}  // namespace pagefix
