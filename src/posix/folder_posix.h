// The folders that hold pages: the current one and those that links lead
// to, each open once, with its lock and what it does to new files.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "carry_posix.h"
#include "fd_posix.h"
#include "link_target_posix.h"
#include "file_identity.h"

namespace pagefix {

// A folder that holds pages: the current one, or one that a link leads to.
struct Folder {
    Fd fd;
    std::string path;     // absolute, for messages; empty for the current folder
    bool readable = true; // opened for reading, so that it can be flushed itself
    FolderTraits traits;  // what it does to the files made in it
    bool dirty = false;   // a page in it was replaced since its last flush
    bool keeps_old_names = false;  // replaced files keep a name until it is flushed
    bool run_lock = false;        // this run holds its shared lock on the folder
    bool lock_refused = false;    // the folder cannot be locked at all

    Folder() = default;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // Asks the open folder what it does to the files made in it, and how its
    // metadata reaches the disk.
    void ask_traits();

    // While a run has files of its own in a folder it holds a shared lock
    // on the folder; a run removes leftovers only where it can take the
    // folder's lock alone (see remove_leftovers). A folder that cannot be
    // locked is asked once; one that a cleaning run holds is asked again
    // at the next new file.
    void hold_run_lock();

    // " in /srv/real" for a folder other than the current one.
    std::string where() const { return path.empty() ? std::string() : " in " + path; }
    // "the folder /srv/real", or "the current directory".
    std::string described() const { return path.empty() ? "the current directory" : "the folder " + path; }
};

// Removes the temporary files `names` that earlier runs left in `folder`,
// where no other run is going there. Returns, per file that could not be
// removed, its name and why.
std::vector<std::pair<std::string, std::string>> remove_leftovers(Folder& folder, std::vector<std::string> names);

// The folders that links led to, shared by the pages in them so that a batch
// holds one descriptor per folder. Each stays open while a page, a new file
// or a flush still to come holds it; the registry counts those that do,
// since they take from the descriptors a batch may use.
class LinkFolders {
public:
    // The folder that holds `target`'s file: `current` where it is the
    // current folder, else the one already open, else it is opened (taking
    // the descriptor `target` holds, where it cannot be opened for reading).
    std::shared_ptr<Folder> folder_for(LinkTarget& target, const std::shared_ptr<Folder>& current);

    // How many of them are still open.
    std::size_t open() const { return *open_; }

private:
    // Shared with each folder's deleter, which gives its place back however
    // long the folder outlives the registry.
    std::shared_ptr<std::size_t> open_ = std::make_shared<std::size_t>(0);
    std::map<FileId, std::weak_ptr<Folder>> folders_;
};

}  // namespace pagefix
