// A page opened for reading, without effects on what it is not: not a
// link followed, not a FIFO let go, not a device opened.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "fd_posix.h"
#include "folder_posix.h"
#include "page_store.h"

namespace pagefix {

// What the POSIX store keeps of an opened page.
struct PageState final : PageHandle {
    Fd file;                         // the page, open for reading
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

}  // namespace pagefix
