#include "open_page_posix.h"

#include <unistd.h>

#include <cstdint>

#include "file_state_posix.h"
#include "page_names.h"
#include "read_whole.h"

namespace pagefix {

FileId PageState::id() const { return file_id(st); }
FileMark PageState::mark() const { return file_mark(file.get(), st, nullptr); }
std::uint64_t PageState::links() const { return static_cast<std::uint64_t>(st.st_nlink); }

EntryKind stat_kind(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return EntryKind::regular;
    if (S_ISDIR(st.st_mode)) return EntryKind::directory;
    if (S_ISLNK(st.st_mode)) return EntryKind::link;
    return EntryKind::other;
}

Fd open_regular(int folder, const std::string& name, struct stat& st, bool& link) {
    link = false;
#ifdef O_PATH
    Fd path(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!path.valid() || ::fstat(path.get(), &st) != 0) return Fd();
    link = S_ISLNK(st.st_mode);
    if (!S_ISREG(st.st_mode)) {
        errno = 0;
        return Fd();
    }
    std::string reopen = "/proc/self/fd/" + std::to_string(path.get());
    Fd reopened(retry_interrupted([&] { return ::open(reopen.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); }));
    if (reopened.valid() || errno != ENOENT) return reopened;  // ENOENT: no /proc here
#endif
    Fd file(retry_interrupted([&] {
        return ::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    }));
    if (!file.valid()) {
        link = is_link_refusal(errno);
        return file;
    }
    if (::fstat(file.get(), &st) != 0) return Fd();
    if (!S_ISREG(st.st_mode)) {
        errno = 0;
        return Fd();
    }
    return file;
}

Failure check_page(const PageState& state, uid_t euid) {
    if (Failure failure = not_a_page(stat_kind(state.st))) return failure;
    bool own_writable = state.st.st_uid == euid && (state.st.st_mode & S_IWUSR);
    if (!own_writable && ::faccessat(state.folder->fd.get(), state.name.c_str(), W_OK, AT_EACCESS) != 0) {
        return step_failed("not writable", errno);
    }
    return too_large_to_hold(static_cast<std::uint64_t>(state.st.st_size));
}

}  // namespace pagefix
