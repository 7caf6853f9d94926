#include "folder_posix.h"

#include <sys/file.h>
#include <sys/stat.h>

#include "file_state_posix.h"
#include "flush_posix.h"

namespace pagefix {

void Folder::ask_traits() {
    traits = folder_traits(fd.get());
    keeps_old_names = metadata_in_any_order(fd.get());
}

void Folder::hold_run_lock() {
    if (run_lock || lock_refused) return;
    run_lock = ::flock(fd.get(), LOCK_SH | LOCK_NB) == 0;
    if (!run_lock && errno != EWOULDBLOCK) lock_refused = true;
}

// A run holds a shared lock on each folder where it has files of its own
// (see Folder::hold_run_lock), so a run that can take the current folder's
// lock alone knows that the runs that left these files are gone; where
// another run is going, they wait for a later run. The lock is held while
// they are removed, so that no run starting meanwhile puts a file of its own
// among them. Where the folder's metadata reaches the disk in any order, a
// leftover may be the only name of a replaced page's old file, which must
// stay until the rename is on disk: the folder is flushed first.
std::vector<std::pair<std::string, std::string>> remove_leftovers(Folder& current, std::vector<std::string> names) {
    std::vector<std::pair<std::string, std::string>> kept;
    int folder = current.fd.get();
    if (names.empty() || ::flock(folder, LOCK_EX | LOCK_NB) != 0) return kept;
    bool flushed = !current.keeps_old_names;
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!flushed && ::fsync(folder) != 0) {
            kept.push_back({name, step_failed("the folder could not be flushed first", errno)});
            break;
        }
        flushed = true;
        if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) kept.push_back({name, system_reason(errno)});
    }
    // From the folder's lock alone to this run's share of it.
    current.run_lock = ::flock(folder, LOCK_SH | LOCK_NB) == 0;
    return kept;
}

std::shared_ptr<Folder> LinkFolders::folder_for(LinkTarget& target, const std::shared_ptr<Folder>& current) {
    struct stat st {};
    if (::fstat(target.folder.get(), &st) == 0) {
        struct stat here {};
        if (::fstat(current->fd.get(), &here) == 0 && file_id(here) == file_id(st)) return current;
        if (auto known = folders_[file_id(st)].lock()) return known;
    }
    auto* made = new Folder;
    ++*open_;
    std::shared_ptr<Folder> folder(made, [count = open_](Folder* gone) {
        --*count;
        delete gone;
    });
    folder->fd.reset(::openat(target.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder->fd.valid()) {
        // A folder the runner may pass through and write, but not read.
        folder->fd = std::move(target.folder);
        folder->readable = false;
    }
    folder->path = target.path;
    folder->ask_traits();
    folders_[file_id(st)] = folder;
    return folder;
}

}  // namespace pagefix
