// The folders that hold pages: the current one and those that links lead
// to, each open once, with its lock and what it does to new files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "carry_posix.h"
#include "fd_posix.h"
#include "link_target_posix.h"
#include "file_identity.h"
#include "page_store.h"
#include "temp_name.h"

namespace pagefix {

// A folder that holds pages: the current one, or one that a link leads to.
struct Folder {
    Fd fd;
    std::string path;     // absolute, for messages; empty for the current folder
    bool readable = true; // opened for reading, so that it can be flushed itself
    FolderTraits traits;  // what it does to the files made in it
    bool keeps_old_names = false;  // replaced files keep a name until it is flushed
    bool sticky = false;           // only root and the owners of a page or of the folder may rename over it
    std::uint64_t owner = 0;
    std::optional<LockPlace> lock;  // where this run's lock shows its files here in use, once it has one
    std::uint32_t run = 0;          // the run's number, whose byte it locks

    Folder() = default;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // Asks the open folder what it does to the files made in it, and how its
    // metadata reaches the disk.
    void ask_traits();

    // Before it makes its first file in a folder, a run locks its own byte
    // of the folder (an open file description's read lock, which only
    // fcntl's byte locks meet: not flock, not another byte's lock), and holds
    // it while the folder is open, past its last file there; no other
    // program can refuse it, since a folder takes no write lock. Where the
    // folder takes no such lock (a folder only passed through, opened as a
    // path; a file system without locks), each file is locked itself, and
    // its name says so.
    void hold_run_lock(std::uint32_t run_number);

    // " in /srv/real" for a folder other than the current one.
    std::string where() const { return path.empty() ? std::string() : " in " + path; }
    // "the folder /srv/real", or "the current directory".
    std::string described() const { return path.empty() ? "the current directory" : "the folder " + path; }
};

// Locks the run `run`'s byte of the open file `fd` (fcntl's F_RDLCK or
// F_WRLCK), without waiting; false, with errno, where it cannot.
bool lock_run_byte(int fd, short type, std::uint32_t run);

// Removes the temporary files `names` that earlier runs left in `folder`,
// those of runs that have ended; those whose runs are still going stay,
// and those of which that cannot be told are counted with the reason.
LeftoverReport remove_leftovers(Folder& folder, std::vector<std::string> names);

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
