#include "change_watch_posix.h"

#ifdef __linux__
#include <sys/inotify.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "file_state_posix.h"

namespace pagefix {

#ifdef __linux__
namespace {

std::string cannot_watch(const std::string& why) {
    return "cannot watch it for changes by others (" + why + "), and its times alone could miss one; left as it is";
}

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
        return cannot_watch("/proc is not mounted, and the path of " + folder.described() + " leads elsewhere now");
    }
    return std::string("changed while being rewritten; left as it is");
}

}  // namespace
#endif

Failure ChangeWatch::watch(PageState& state) {
#ifdef __linux__
    constexpr std::uint32_t changes = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
    if (!watcher_.valid()) watcher_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    std::string why_not;
    if (watcher_.valid()) {
        std::string path = "/proc/self/fd/" + std::to_string(state.file.get());
        state.watch = ::inotify_add_watch(watcher_.get(), path.c_str(), changes);
        if (state.watch < 0 && errno == ENOENT) {
            // No /proc here (a build chroot, a bare mount namespace): the
            // page is watched through its name, if that still leads to it.
            Result<int> by_name = watch_by_name(watcher_.get(), *state.folder, state.name, state.st, changes);
            if (!by_name) return by_name.reason();
            state.watch = *by_name;
            if (state.watch < 0) why_not = "/proc is not mounted, and by its name: ";
        }
    }
    if (state.watch < 0) {
        // The kernel says ENOSPC when the user's watches are used up.
        why_not += errno == ENOSPC ? "the user's limit of inotify watches is reached" : system_reason(errno);
        return cannot_watch(why_not);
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
    if (changed_.count(watch) != 0) return std::string("changed while being rewritten; left as it is");
    if (overflowed_) {
        return std::string("may have changed while being rewritten (more changes came than could be followed); "
                           "left as it is");
    }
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
