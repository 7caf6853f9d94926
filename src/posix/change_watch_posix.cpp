#include "change_watch_posix.h"

#ifdef __linux__
#include <sys/inotify.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "change_rules.h"
#include "fd_posix.h"
#include "file_state_posix.h"

namespace pagefix {

#ifdef __linux__
namespace {

// Watches the file that `name` in `folder` leads to, where it is still the
// page that was opened (`page`): the current folder is the working one, and
// a folder that a link led to is reached by its path, which may since lead
// elsewhere. A page whose name no longer leads to it has changed. Returns
// the watch, or -1 with errno set, or why the page is left as it is.
Result<int> watch_by_name(int watcher, const Folder& folder, const std::string& name, const struct stat& page,
                          std::uint32_t changes) {
    std::string path = folder.path.empty() ? name : folder.path + "/" + name;
    int watch = ::inotify_add_watch(watcher, path.c_str(), changes | IN_DONT_FOLLOW);
    if (watch < 0) return watch;
    struct stat there {}, in_folder {};
    if (::lstat(path.c_str(), &there) == 0 && file_id(there) == file_id(page)) {
        return watch;
    }
    ::inotify_rm_watch(watcher, watch);
    if (::fstatat(folder.fd.get(), name.c_str(), &in_folder, AT_SYMLINK_NOFOLLOW) == 0 &&
        file_id(in_folder) == file_id(page)) {
        return unwatchable_path_moved(folder.described());
    }
    return std::string(changed_while_rewritten);
}

}  // namespace
#endif

Failure ChangeWatch::watch(PageState& state) {
#ifdef __linux__
    constexpr std::uint32_t changes = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
    if (!watcher_.valid()) watcher_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    bool watched_by_name = false;
    if (watcher_.valid()) {
        std::string path = "/proc/self/fd/" + std::to_string(state.file.get());
        state.watch = ::inotify_add_watch(watcher_.get(), path.c_str(), changes);
        if (state.watch < 0 && errno == ENOENT) {
            // No /proc here (a build chroot, a bare mount namespace): the
            // page is watched through its name, if that still leads to it.
            Result<int> by_name = watch_by_name(watcher_.get(), *state.folder, state.name, state.st, changes);
            if (!by_name) return by_name.reason();
            state.watch = *by_name;
            watched_by_name = state.watch < 0;
        }
    }
    if (state.watch < 0) {
        int error = errno;  // ENOSPC: the user's watches are used up
        return unwatchable(error_kind(error), system_reason(error), watched_by_name);
    }
    if (::fstat(state.file.get(), &state.st) != 0) return step_failed("cannot open", errno);
#else
    (void)state;  // the times are all there is to go by
#endif
    return std::nullopt;
}

Failure ChangeWatch::changed_since_read(int watch) {
#ifdef __linux__
    if (watch < 0 || !watcher_.valid()) return std::nullopt;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(watcher_.get(), events, sizeof events)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            if (event->mask & IN_Q_OVERFLOW) overflowed_ = true;
            changed_.insert(event->wd);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return changed_after_read(changed_.count(watch) != 0, overflowed_);
#else
    (void)watch;
#endif
    return std::nullopt;
}

void ChangeWatch::end_batch() {
    watcher_.reset();  // and with it, every watch of the batch
    changed_.clear();
    overflowed_ = false;
}

}  // namespace pagefix
