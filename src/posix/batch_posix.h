// The POSIX side of the batch (batch.h): a page's new file written beside
// it with everything it carries, and the calls that commit a batch of them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "batch.h"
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
    Fd page_file;            // the page, open, with its lease, until its replacement
    PageLease lease;
    TempFile temp;
    FileId id;               // the new file
    std::string page;        // the page's name in the temporary file's folder
    struct stat read_state;  // the page as it was read
    std::size_t bytes = 0;
    int watch = -1;          // the page's change watch, or -1
    FileTime made;           // the clock before the new file was made
};

// The calls a batch is committed through: flushes, the checks of what was
// read, the rename, the old names, all on descriptors the staged pages and
// their folders hold.
class PosixBatchCalls {
public:
    using Staged = pagefix::Staged;
    using FileSystem = dev_t;
    using Folder = std::shared_ptr<pagefix::Folder>;

    PosixBatchCalls(FileSystems& file_systems, ChangeWatch& watch, const LinkFolders& link_folders)
        : file_systems_(file_systems), watch_(watch), link_folders_(link_folders) {}

    dev_t file_system(const Staged& staged) { return staged.read_state.st_dev; }
    FlushFacts flush_facts(const Staged& staged);
    std::uint64_t others_dirty(std::uint64_t ours);
    std::optional<std::string> flush_whole(const Staged& staged);
    std::optional<std::string> flush_file(const Staged& staged);
    std::optional<std::string> changed_since_read(Staged& staged);
    std::optional<std::string> replace(Staged& staged, bool keep_old_name);
    std::optional<std::string> discard(Staged& staged) { return staged.temp.discard(); }
    void placed(Staged& staged, PageOutcome& outcome);
    std::string page_name(const Staged& staged) { return staged.page; }
    Folder folder(const Staged& staged) { return staged.temp.folder_ref(); }
    FolderFacts folder_facts(const Folder& folder) { return {true, folder->readable, folder->keeps_old_names}; }
    std::string folder_described(const Folder& folder) { return folder->described(); }
    std::string folder_where(const Folder& folder) { return folder->where(); }
    std::optional<std::string> flush_folder(const Folder& folder);
    std::string old_name(const Staged& staged) { return staged.temp.old_name(); }
    std::optional<std::string> remove_old_name(Staged& staged) { return staged.temp.remove_old_name(); }
    void forget_old_name(Staged& staged) { staged.temp.forget_old_name(); }
    std::size_t link_folders() { return link_folders_.open(); }
    void close_all(std::vector<Staged*>& pages);

private:
    FileSystems& file_systems_;
    ChangeWatch& watch_;
    const LinkFolders& link_folders_;
};

// The batch of a POSIX run: staging writes a page's new file, with all it
// carries, and hands it to the batch; committing is the batch's.
class PosixBatch {
public:
    // `runner`: the process's effective user, who makes the new files.
    PosixBatch(uid_t runner, ChangeWatch& watch, const LinkFolders& link_folders);

    // Staged pages and the folders links led to hold descriptors open: the
    // batch's size follows the process's limit, asked here.
    void fit_descriptor_limit();

    // Writes the page's new content to a new file beside it, with everything
    // the page carries (see PageStore::stage).
    Staging stage(LoadedPage page, const PageParts& parts, std::size_t page_index);

    bool full() const { return batch_.full(link_folders_.open()); }
    BatchReport commit() { return batch_.commit(calls_); }
    std::vector<std::string> flush_replaced_folders() { return batch_.flush_replaced_folders(calls_); }

private:
    uid_t runner_;
    const LinkFolders& link_folders_;
    TempNames temp_names_;
    FileSystems file_systems_;
    PosixBatchCalls calls_;
    Batch<PosixBatchCalls> batch_;
};

}  // namespace pagefix
