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
#include <memory>
#include <string>
#include <utility>

#include "change_rules.h"
#include "fd_posix.h"
#include "file_state_posix.h"
#include "folder_posix.h"
#include "live_temp_files_posix.h"
#include "page_store.h"
#include "temp_name.h"

namespace pagefix {

// The new content of a page, on its way in. It is written to a new file in
// the page's folder, readable by its owner alone until it has the page's
// rights, and takes the page's place by rename; until then the destructor
// removes it, so whatever fails, the page stays as it was. While it exists
// the run holds its lock on the folder (see Folder::hold_run_lock).
class TempFile {
public:
    TempFile() = default;
    TempFile(TempFile&&) = default;
    TempFile& operator=(TempFile&&) = default;
    ~TempFile() {
        discard();
        // Only where the run ends early: the folder is flushed before the
        // replaced file's name goes.
        if (!old_name_.empty()) ::fsync(folder_->fd.get());
        drop_old_name();
    }

    // Removes the file, if it has not taken its page's place; says why it
    // could not. A file already given to the page's owner may not be
    // removable by the runner (a sticky folder): it is taken back first.
    Failure discard() {
        if (name_.empty()) return std::nullopt;
        std::string name = std::exchange(name_, std::string());
        int removed = ::unlinkat(folder_->fd.get(), name.c_str(), 0);
        if (removed != 0 && (errno == EPERM || errno == EACCES) && fd_.valid() &&
            ::fchown(fd_.get(), ::geteuid(), ::getegid()) == 0) {
            removed = ::unlinkat(folder_->fd.get(), name.c_str(), 0);
        }
        int error = errno;
        live_.forget();
        fd_.reset();
        if (removed == 0) return std::nullopt;
        return "the temporary file " + name + folder_->where() + " could not be removed: " + system_reason(error);
    }

    Failure create(std::shared_ptr<Folder> folder, TempNames& names) {
        folder_ = std::move(folder);
        folder_->hold_run_lock();
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = names.next(".tmp");
            int fd = retry_interrupted([&] {
                return ::openat(folder_->fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                                S_IRUSR | S_IWUSR);
            });
            if (fd >= 0) {
                fd_.reset(fd);
                name_ = std::move(name);
                live_ = LiveTempFile(folder_->fd.get(), name_.c_str());
                if (claimed()) return std::nullopt;
                // A run cleaning the folder took it for a leftover in the
                // instant before the lock: another name is tried.
                live_.forget();
                name_.clear();
                fd_.reset();
                continue;
            }
            if (errno != EEXIST) break;
        }
        return step_failed("cannot create a temporary file" + folder_->where(), errno);
    }

    int fd() const { return fd_.get(); }
    // The file's descriptor, for the caller to close, once the file has
    // taken its page's place or been removed.
    int release_fd() { return name_.empty() ? fd_.release() : -1; }
    // The new file as it was made.
    const struct stat& made() const { return made_; }
    const Folder& folder() const { return *folder_; }
    const std::shared_ptr<Folder>& folder_ref() const { return folder_; }

    // Writes in pieces short enough that a signal is heard between them.
    Failure write_all(const PageParts& parts) {
        constexpr std::size_t piece = std::size_t(8) << 20;
        std::array<iovec, 3> iov{};
        for (std::size_t i = 0; i < parts.size(); ++i) {
            iov[i] = {const_cast<char*>(parts[i].data()), parts[i].size()};
        }
        iovec* next = iov.data();
        int left = static_cast<int>(iov.size());
        while (left > 0) {
            if (next->iov_len == 0) {
                ++next, --left;
                continue;
            }
            std::array<iovec, 3> now{};
            int count = 0;
            for (std::size_t room = piece; count < left && room > 0; ++count) {
                now[count] = next[count];
                now[count].iov_len = std::min(now[count].iov_len, room);
                room -= now[count].iov_len;
            }
            ssize_t n = retry_interrupted([&] { return ::writev(fd_.get(), now.data(), count); });
            if (n < 0) return step_failed("cannot write", errno);
            advance(next, left, static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }

    // Puts the new file in the page's place, if the page is still the file
    // that was read: a change by someone else is never overwritten.
    Failure replace(const std::string& page, const struct stat& read_state) {
        struct stat now {};
        if (::fstatat(folder_->fd.get(), page.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
            !same_state(file_state(now), file_state(read_state))) {
            return std::string("changed while being rewritten; left as it is");
        }
        live_.renaming(true);
        Failure failure = folder_->keeps_old_names ? replace_keeping_old(page) : rename_over(page);
        live_.renaming(false);
        return failure;
    }

    // Removes the name that the replaced file kept, once the folder has been
    // flushed; says why it could not.
    Failure drop_old_name() {
        if (old_name_.empty()) return std::nullopt;
        std::string name = std::exchange(old_name_, std::string());
        int removed = ::unlinkat(folder_->fd.get(), name.c_str(), 0);
        int error = errno;
        if (removed == 0) return std::nullopt;
        return "its old file's name " + name + folder_->where() + " could not be removed: " + system_reason(error);
    }

    // Leaves the replaced file its name, where the folder could not be
    // flushed; a later run removes it once it has flushed the folder.
    std::string keep_old_name() {
        return std::exchange(old_name_, std::string());
    }

private:
    void replaced() {
        name_.clear();
        live_.forget();
        folder_->dirty = true;
    }

    Failure rename_over(const std::string& page) {
        if (::renameat(folder_->fd.get(), name_.c_str(), folder_->fd.get(), page.c_str()) != 0) {
            return step_failed("cannot replace the page" + folder_->where(), errno);
        }
        replaced();
        return std::nullopt;
    }

    // False where the file has no name left: a run that cleaned the folder
    // before this run held its lock there removed it.
    bool claimed() { return ::fstat(fd_.get(), &made_) == 0 && made_.st_nlink > 0; }

    // Where the folder's metadata reaches the disk in any order, the file
    // that the rename replaces keeps a name until the folder is flushed, so
    // that it is never freed on disk while the page's entry may still lead
    // to it. The two files swap names in one step where the file system can;
    // elsewhere the old file gets a second name first, where the rename will
    // be allowed (a sticky folder allows it only to the owner of the page or
    // of the folder), so that a refused rename leaves no name behind.
    Failure replace_keeping_old(const std::string& page) {
        int folder = folder_->fd.get();
#if defined(__linux__) && defined(RENAME_EXCHANGE)
        if (::renameat2(folder, name_.c_str(), folder, page.c_str(), RENAME_EXCHANGE) == 0) {
            old_name_ = name_;
            replaced();
            return std::nullopt;
        }
        if (errno != EINVAL && errno != ENOSYS) {
            return step_failed("cannot replace the page" + folder_->where(), errno);
        }
#endif
        std::string old = name_.substr(0, name_.size() - 4) + ".old";
        if (rename_allowed(page) && ::linkat(folder, page.c_str(), folder, old.c_str(), 0) == 0) old_name_ = old;
        if (::renameat(folder, name_.c_str(), folder, page.c_str()) != 0) {
            Failure failure = step_failed("cannot replace the page" + folder_->where(), errno);
            if (Failure left = drop_old_name()) *failure += "; " + *left;
            return failure;
        }
        replaced();
        return std::nullopt;
    }

    bool rename_allowed(const std::string& page) const {
        struct stat dir {}, file {};
        if (::fstat(folder_->fd.get(), &dir) != 0 || !(dir.st_mode & S_ISVTX)) return true;
        uid_t runner = ::geteuid();
        return runner == 0 || runner == dir.st_uid ||
               (::fstatat(folder_->fd.get(), page.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0 && runner == file.st_uid);
    }

    static void advance(iovec*& next, int& left, std::size_t written) {
        while (written > 0 && left > 0) {
            std::size_t step = std::min(written, next->iov_len);
            next->iov_base = static_cast<char*>(next->iov_base) + step;
            next->iov_len -= step;
            written -= step;
            if (next->iov_len == 0) ++next, --left;
        }
    }

    std::shared_ptr<Folder> folder_;
    Fd fd_;
    std::string name_;
    struct stat made_ {};   // the file as made, before anything else was done to it
    std::string old_name_;  // the replaced file's name, until dropped
    LiveTempFile live_;     // known to a second stop while it holds new content
};

}  // namespace pagefix
