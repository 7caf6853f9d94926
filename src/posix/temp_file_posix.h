// The new file that is written in a page's folder and takes the page's
// place.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "change_rules.h"
#include "fd_posix.h"
#include "file_state_posix.h"
#include "folder_posix.h"
#include "live_temp_files_posix.h"
#include "batch.h"
#include "new_file.h"
#include "page_store.h"
#include "staging_rules.h"

namespace pagefix {

// The calls that make, fill, place and remove a page's new file here; the
// order they come in and what is said when one fails are NewFile's.
class PosixNewFile {
public:
    using Error = int;
    using Page = const std::string;

    PosixNewFile() = default;

    void attach(std::shared_ptr<Folder> folder) { folder_ = std::move(folder); }

    Error make(const std::string& name) {
        int fd = retry_interrupted([&] {
            return ::openat(folder_->fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                            S_IRUSR | S_IWUSR);
        });
        if (fd < 0) return errno;
        fd_.reset(fd);
        live_ = LiveTempFile(folder_->fd.get(), name.c_str());
        if (locked() && claimed()) return 0;
        // A run cleaning the folder holds the name's lock, or took the file
        // for a leftover in the instant before it was locked: the name is as
        // good as taken, and the file goes.
        ::unlinkat(folder_->fd.get(), name.c_str(), 0);
        live_.forget();
        fd_.reset();
        return EEXIST;
    }
    bool name_taken(Error error) const { return error == EEXIST; }

    // A stop is heard by the signal handler, between two writes.
    std::optional<std::string> stopping() { return std::nullopt; }

    Error write(const NewFilePiece& piece, std::size_t& written) {
        std::array<iovec, 3> iov{};
        for (int i = 0; i < piece.count; ++i) {
            std::string_view slice = piece.slices[static_cast<std::size_t>(i)];
            iov[static_cast<std::size_t>(i)] = {const_cast<char*>(slice.data()), slice.size()};
        }
        ssize_t n = retry_interrupted([&] { return ::writev(fd_.get(), iov.data(), piece.count); });
        if (n < 0) return errno;
        written = static_cast<std::size_t>(n);
        return 0;
    }

    template <class Unchanged>
    Failure replace(const std::string& name, const std::string& page, Unchanged unchanged) {
        struct stat now {};
        std::optional<FileState> seen;
        if (::fstatat(folder_->fd.get(), page.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0) seen = file_state(now);
        if (!unchanged(seen)) return std::nullopt;
        live_.renaming(true);
        Failure failure = keep_old_name_ ? replace_keeping_old(name, page) : rename_over(name, page);
        live_.renaming(false);
        return failure;
    }

    // A file already given to the page's owner may not be removable by the
    // runner (a sticky folder): it is taken back first.
    Error remove(const std::string& name) {
        int removed = ::unlinkat(folder_->fd.get(), name.c_str(), 0);
        if (removed != 0 && (errno == EPERM || errno == EACCES) && fd_.valid() &&
            ::fchown(fd_.get(), ::geteuid(), ::getegid()) == 0) {
            removed = ::unlinkat(folder_->fd.get(), name.c_str(), 0);
        }
        int error = errno;
        live_.forget();
        fd_.reset();
        return removed == 0 ? 0 : error;
    }

    std::string reason(Error error) const { return system_reason(error); }

    int fd() const { return fd_.get(); }
    int release_fd() { return fd_.release(); }
    const struct stat& made() const { return made_; }
    const std::shared_ptr<Folder>& folder() const { return folder_; }

    // What the next replace() goes by: the page, open (`page_file`), its
    // owner, and whether the replaced file keeps a hidden name.
    void replacing(int page_file, std::uint64_t page_owner, bool keep_old_name) {
        page_file_ = page_file;
        page_owner_ = page_owner;
        keep_old_name_ = keep_old_name;
    }

    // The name that the replaced file kept, or "".
    const std::string& old_name() const { return old_name_; }
    // Removes it, once the folder has been flushed; says why it could not.
    Failure remove_old_name() {
        if (old_name_.empty()) return std::nullopt;
        std::string name = std::exchange(old_name_, std::string());
        if (::unlinkat(folder_->fd.get(), name.c_str(), 0) == 0) return std::nullopt;
        return system_reason(errno);
    }
    // Leaves it, where the folder could not be flushed: a later run removes
    // it once it has flushed the folder.
    void forget_old_name() { old_name_.clear(); }

private:
    void replaced() { live_.forget(); }

    Failure rename_over(const std::string& name, const std::string& page) {
        if (::renameat(folder_->fd.get(), name.c_str(), folder_->fd.get(), page.c_str()) != 0) {
            return step_failed("cannot replace the page" + folder_->where(), errno);
        }
        replaced();
        return std::nullopt;
    }

    // Where each file is locked itself, its lock comes just after its name:
    // false where a run cleaning the folder holds it. A file system that
    // takes no lock at all cannot be asked by a cleaner either.
    bool locked() {
        if (folder_->lock != LockPlace::file) return true;
        return lock_run_byte(fd_.get(), F_WRLCK, folder_->run) || (errno != EAGAIN && errno != EACCES);
    }

    // False where the file has no name left: a run that cleaned the folder
    // removed it before this run held its lock.
    bool claimed() { return ::fstat(fd_.get(), &made_) == 0 && made_.st_nlink > 0; }

    // Where the folder's metadata reaches the disk in any order, the file
    // that the rename replaces keeps a name until the folder is flushed, so
    // that it is never freed on disk while the page's entry may still lead
    // to it. The two files swap names in one step where the file system can;
    // elsewhere the old file gets a second name first, where the rename will
    // be allowed (a sticky folder allows it only to the owner of the page or
    // of the folder), so that a refused rename leaves no name behind.
    Failure replace_keeping_old(const std::string& name, const std::string& page) {
        int folder = folder_->fd.get();
        // Where each file is locked itself, the file that keeps a hidden name
        // is the page's: its lock comes through the page's descriptor, before
        // it gets that name, and lasts as long as the descriptor.
        if (folder_->lock == LockPlace::file && page_file_ >= 0) lock_run_byte(page_file_, F_RDLCK, folder_->run);
#if defined(__linux__) && defined(RENAME_EXCHANGE)
        if (::renameat2(folder, name.c_str(), folder, page.c_str(), RENAME_EXCHANGE) == 0) {
            old_name_ = name;
            replaced();
            return std::nullopt;
        }
        if (errno != EINVAL && errno != ENOSYS) {
            return step_failed("cannot replace the page" + folder_->where(), errno);
        }
#endif
        std::string old = name.substr(0, name.size() - 4) + ".old";
        if (sticky_folder_allows_rename(folder_->sticky, ::geteuid(), folder_->owner, page_owner_)) {
            // Without that name a power cut could cost the page: it is left.
            if (::linkat(folder, page.c_str(), folder, old.c_str(), 0) != 0) {
                return step_failed("cannot replace the page" + folder_->where() +
                                       ": its old file cannot be given a hidden name until the folder is flushed",
                                   errno);
            }
            old_name_ = old;
        }
        if (::renameat(folder, name.c_str(), folder, page.c_str()) != 0) {
            Failure failure = step_failed("cannot replace the page" + folder_->where(), errno);
            if (Failure why = remove_old_name()) *failure += "; " + old_name_not_removed(old + folder_->where(), *why);
            return failure;
        }
        replaced();
        return std::nullopt;
    }

    std::shared_ptr<Folder> folder_;
    int page_file_ = -1;  // the page's descriptor, while its replacement is under way
    std::uint64_t page_owner_ = 0;
    bool keep_old_name_ = false;
    Fd fd_;
    struct stat made_ {};   // the file as made, before anything else was done to it
    std::string old_name_;  // the replaced file's name, until dropped
    LiveTempFile live_;     // known to a second stop while it holds new content
};

// The new content of a page, on its way in. It is written to a new file in
// the page's folder, readable by its owner alone until it has the page's
// rights, and takes the page's place by rename; until then the destructor
// removes it, so whatever fails, the page stays as it was. While it exists
// the run holds its lock on the folder, or on the file itself (see
// Folder::hold_run_lock).
class TempFile {
public:
    TempFile() = default;
    TempFile(TempFile&&) = default;
    TempFile& operator=(TempFile&&) = default;
    ~TempFile() {
        file_.discard();
        // Only where the run ends early: the replaced file's name goes once
        // the folder is flushed, and stays, for a later run, where it cannot be.
        PosixNewFile& calls = file_.mechanism();
        if (!calls.old_name().empty() && ::fsync(calls.folder()->fd.get()) == 0) calls.remove_old_name();
    }

    Failure create(std::shared_ptr<Folder> folder, TempNames& names) {
        folder->hold_run_lock(names.run());
        std::string where = folder->where();
        LockPlace lock = *folder->lock;
        file_.mechanism().attach(std::move(folder));
        return file_.create(names, std::move(where), lock);
    }

    // Removes the file, if it has not taken its page's place; says why it
    // could not.
    Failure discard() { return file_.discard(); }

    int fd() const { return file_.mechanism().fd(); }
    // The file's descriptor, for the caller to close, once the file has
    // taken its page's place or been removed.
    int release_fd() { return file_.pending() ? -1 : file_.mechanism().release_fd(); }
    // The new file as it was made.
    const struct stat& made() const { return file_.mechanism().made(); }
    const Folder& folder() const { return *file_.mechanism().folder(); }
    const std::shared_ptr<Folder>& folder_ref() const { return file_.mechanism().folder(); }

    Failure write_all(const PageParts& parts) { return file_.write_all(parts); }

    // Puts the new file in the page's place, if the page is still the file
    // that was read; `page_file` is the page, open. Where `keep_old_name`,
    // the replaced file keeps a hidden name until its folder is flushed.
    Failure replace(const std::string& page, const struct stat& read_state, int page_file, bool keep_old_name) {
        file_.mechanism().replacing(page_file, static_cast<std::uint64_t>(read_state.st_uid), keep_old_name);
        return file_.replace(page, file_state(read_state));
    }

    const std::string& old_name() const { return file_.mechanism().old_name(); }
    Failure remove_old_name() { return file_.mechanism().remove_old_name(); }
    void forget_old_name() { file_.mechanism().forget_old_name(); }

private:
    NewFile<PosixNewFile> file_;
};

}  // namespace pagefix
