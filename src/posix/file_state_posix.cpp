/*
 * Turns a file's stat, and on Linux its inode generation, into the core's FileMark, and reads the
 * wall clock at two precisions. generation_of asks the kernel only when ask_generation allows it
 * for `known`, then records in `known` how the file system answered.
 */
#include "file_state_posix.h"

#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <cerrno>

namespace pagefix {

std::optional<std::uint64_t> generation_of(int fd, Generations* known) {
#if defined(__linux__) && defined(FS_IOC_GETVERSION)
    if (known != nullptr && !ask_generation(*known)) return std::nullopt;
    int generation = 0;
    bool answered = ::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0;
    if (known != nullptr) {
        // Only these errors count as the file system offering no generation; any other failure is
        // passed on as a plain unanswered ask.
        bool not_offered = !answered && (errno == ENOTTY || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL);
        *known = learned_generations(*known, answered, not_offered);
    }
    // The int goes through uint32_t first so a negative value is not sign-extended: -1 becomes
    // 4294967295, not 2^64-1.
    if (answered) return static_cast<std::uint32_t>(generation);
#else
    (void)fd, (void)known;
#endif
    return std::nullopt;
}

FileMark file_mark(int fd, const struct stat& st, Generations* known) { return file_mark(st, generation_of(fd, known)); }

FileMark file_mark(const struct stat& st, std::optional<std::uint64_t> generation) {
    return {true, file_time(ctime_of(st)), static_cast<std::uint64_t>(st.st_size), generation, {}};
}

FileTime clock_now() {
    timespec now{};
#ifdef CLOCK_REALTIME_COARSE
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
#else
    ::clock_gettime(CLOCK_REALTIME, &now);
#endif
    return file_time(now);
}

FileTime fine_clock_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return file_time(now);
}

}  // namespace pagefix
