// The batch: pages whose new files are written and wait to take their
// pages' places, and committing them together (one flush for many pages, then
// the renames in order, then the folders' flushes).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "change_watch_posix.h"
#include "file_system_posix.h"
#include "folder_posix.h"
#include "open_page_posix.h"
#include "page_store.h"
#include "temp_file_posix.h"
#include "temp_name.h"

namespace pagefix {

// A page whose new content waits for its batch to commit.
struct Staged {
    std::size_t page_index;
    Fd page_file;            // the page, open, with its lease, until its replacement
    PageLease lease;
    TempFile temp;
    FileId id;               // the new file
    std::string page;        // the page's name in the temporary file's folder
    struct stat read_state;  // the page as it was read
    std::size_t bytes;
    int watch;               // the page's change watch, or -1
    std::vector<std::string> warnings;
    FileTime made;           // the clock before the new file was made
};

class Batch {
public:
    // `runner`: the process's effective user, who makes the new files.
    explicit Batch(uid_t runner);

    // Staged pages and the folders links led to hold descriptors open: the
    // batch's size follows the process's limit, asked here.
    void fit_descriptor_limit();
    // The most pages it holds, the folders that links led to included.
    std::size_t limit() const { return limit_; }

    // Writes the page's new content to a new file beside it, with everything
    // the page carries (see PageStore::stage).
    Staging stage(LoadedPage page, const PageParts& parts, std::size_t page_index);

    // Whether it takes no more pages, with `link_folders` folders that links
    // led to still open.
    bool full(std::size_t link_folders) const;

    // Makes the new files durable and puts each in its page's place, where
    // `watch` saw no change to the page; then empties the batch.
    BatchReport commit(ChangeWatch& watch);

    // Flushes the folders whose pages were replaced and that wait for it.
    std::vector<std::string> flush_replaced_folders();

private:
    std::vector<std::string> flush_folders();
    bool flush_through_file(const Folder& folder);

    uid_t runner_;
    TempNames temp_names_;
    FileSystems file_systems_;
    std::vector<Staged> pages_;
    std::size_t bytes_ = 0;
    std::size_t limit_;
    std::vector<std::shared_ptr<Folder>> to_flush_;  // replaced pages' folders, flushed at the end
};

}  // namespace pagefix
