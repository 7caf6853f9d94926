#include "folder_posix.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "file_state_posix.h"
#include "flush_posix.h"

namespace pagefix {
namespace {

// Locks of an open file description: they are the description's, so a run
// holds them until it closes the folder, whatever else it opens and closes.
// Where there are none, a process's fcntl locks serve; those go when the
// process closes any descriptor of the file, which the run does not do to a
// folder it has files in.
#ifdef F_OFD_SETLK
constexpr int set_lock = F_OFD_SETLK, get_lock = F_OFD_GETLK;
#else
constexpr int set_lock = F_SETLK, get_lock = F_GETLK;
#endif

struct flock run_byte(short type, std::uint32_t run) {
    struct flock byte {};
    byte.l_type = type;
    byte.l_whence = SEEK_SET;
    byte.l_start = static_cast<off_t>(run_lock_byte(run));
    byte.l_len = 1;
    return byte;
}

// What holds the run's byte of `fd` against a write lock; nothing, with
// errno, where that cannot be asked.
std::optional<LockFound> ask_run_byte(int fd, std::uint32_t run) {
    struct flock byte = run_byte(F_WRLCK, run);
    byte.l_pid = 0;  // an open file description's lock is asked with none
    if (::fcntl(fd, get_lock, &byte) != 0) return std::nullopt;
    return lock_found(byte.l_type != F_UNLCK, byte.l_start, byte.l_len, run_lock_byte(run));
}

// What the file's own lock says of the run that made it. The cleaner holds
// a read lock on the run's byte while it looks and removes, so that a run
// that makes a file of that name meanwhile cannot lock it and picks another
// name; a run's old name's lock is a read lock too, which the question
// after finds.
std::optional<LockFound> ask_file(int folder, const std::string& name, std::uint32_t run, Fd& held) {
    held.reset(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!held.valid()) return std::nullopt;
    if (!lock_run_byte(held.get(), F_RDLCK, run) && errno != EAGAIN && errno != EACCES) return std::nullopt;
    return ask_run_byte(held.get(), run);
}

}  // namespace

bool lock_run_byte(int fd, short type, std::uint32_t run) {
    struct flock byte = run_byte(type, run);
    return ::fcntl(fd, set_lock, &byte) == 0;
}

void Folder::ask_traits() {
    traits = folder_traits(fd.get());
    keeps_old_names = metadata_in_any_order(fd.get());
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0) {
        sticky = (st.st_mode & S_ISVTX) != 0;
        owner = static_cast<std::uint64_t>(st.st_uid);
    }
}

void Folder::hold_run_lock(std::uint32_t run_number) {
    if (lock) return;
    run = run_number;
    lock = lock_run_byte(fd.get(), F_RDLCK, run) ? LockPlace::folder : LockPlace::file;
}

// A leftover whose run's byte is locked belongs to a run that is still
// going, and stays; one whose byte is free is removed. Where the folder's
// metadata reaches the disk in any order, a leftover may be the only name
// of a replaced page's old file, which must stay until the rename is on
// disk: the folder is flushed first.
LeftoverReport remove_leftovers(Folder& current, std::vector<std::string> names) {
    LeftoverReport report;
    int folder = current.fd.get();
    bool flushed = !current.keeps_old_names;
    for (const std::string& name : names) {
        struct stat st {};
        std::optional<TemporaryName> known = temporary_name(name);
        if (!known || ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        Fd held;
        std::optional<LockFound> found = known->lock == LockPlace::folder ? ask_run_byte(folder, known->run)
                                                                          : ask_file(folder, name, known->run, held);
        int error = errno;
        if (!found && error == ENOENT) continue;  // gone meanwhile
        switch (leftover_fate(found)) {
            case LeftoverFate::keep_for_its_run:
                continue;
            case LeftoverFate::keep_unknown:
                if (found) {
                    report.unknown.behind_another_lock();
                } else {
                    report.unknown.cannot_ask(system_reason(error));
                }
                continue;
            case LeftoverFate::remove:
                break;
        }
        if (!flushed && ::fsync(folder) != 0) {
            report.not_removed.push_back({name, step_failed("the folder could not be flushed first", errno)});
            break;
        }
        flushed = true;
        if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
            report.not_removed.push_back({name, system_reason(errno)});
        }
    }
    return report;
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
