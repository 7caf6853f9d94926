// File descriptors and system-call habits shared by the POSIX sources.
#pragma once

#include <fcntl.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "call_rules.h"
#include "error_kind.h"

namespace pagefix {

inline std::string system_reason(int error) { return std::strerror(error); }

inline std::string step_failed(std::string_view step, int error) {
    std::string text(step);
    return text + ": " + system_reason(error);
}

// A file descriptor that closes itself.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Closes descriptors that are all the caller's and used no more, each run
// of neighbouring numbers in one call where the system offers it.
inline void close_all(const std::vector<int>& fds) {
    for (auto [first, last] : neighbour_runs(fds)) {
#if defined(__linux__) && defined(SYS_close_range)
        if (first < last && ::syscall(SYS_close_range, first, last, 0) == 0) continue;
#endif
        for (int fd = first; fd <= last; ++fd) ::close(fd);
    }
}

// The run's signal handlers do not restart interrupted calls, so that a
// write blocked on a stalled pipe can end; a page's own steps are retried.
template <class Call>
auto retry_interrupted(Call call) -> decltype(call()) {
    decltype(call()) result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

// Flags for a folder that is only walked through or named in *at() calls.
#if defined(O_PATH)
inline constexpr int walk_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#elif defined(O_SEARCH)
inline constexpr int walk_flags = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
inline constexpr int walk_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// Whether an open with O_NOFOLLOW failed because the name is a link: Linux
// says ELOOP, FreeBSD EMLINK, NetBSD EFTYPE.
inline bool is_link_refusal(int error) {
#ifdef EFTYPE
    if (error == EFTYPE) return true;
#endif
    return error == ELOOP || error == EMLINK;
}

// What an errno value means to the rules.
inline ErrorKind error_kind(int error) {
#ifdef EDQUOT
    if (error == EDQUOT) return ErrorKind::no_room;
#endif
    if (error == ENOSPC) return ErrorKind::no_room;
    if (error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS) return ErrorKind::unsupported;
    if (error == EPERM) return ErrorKind::not_permitted;
    if (error == EACCES) return ErrorKind::access_denied;
    return ErrorKind::other;
}

}  // namespace pagefix
