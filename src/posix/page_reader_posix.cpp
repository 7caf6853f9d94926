#include "page_reader_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "call_rules.h"
#include "fd_posix.h"
#include "open_page_posix.h"
#include "read_whole.h"

namespace pagefix {

void PageReader::prefetch(int folder, const PageEntry& page) {
    // Until the first read shows that pages come from memory, and for good
    // once one had to wait; never for a link or anything but a page.
    bool useful = read_ahead_ && (!read_any_ || reads_wait_);
    if (!useful || page.kind != EntryKind::regular) return;
    struct stat st {};
    bool link = false;
    Fd file = open_regular(folder, page.name, st, link);
    if (file.valid()) ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_WILLNEED);
}

// Reads what the system holds in memory already, without waiting for a disk,
// and notes whether the page had to wait: pages are read ahead only where
// one did. Returns -1 where the rest is to be read as usual.
ssize_t PageReader::read_if_cached(int fd, char* dest, std::size_t want) {
#if defined(__linux__) && defined(RWF_NOWAIT)
    if (!probe_cache(!read_ahead_, reads_wait_, probe_refused_)) return -1;
    iovec piece{dest, want};
    ssize_t r = ::preadv2(fd, &piece, 1, -1, RWF_NOWAIT);
    if (r < 0 && errno != EAGAIN) {
        probe_refused_ = errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL;
        return -1;  // no hint either way
    }
    read_any_ = true;
    if (r < 0 || static_cast<std::size_t>(r) < want - 1) reads_wait_ = true;
    return r > 0 ? r : -1;
#else
    (void)fd, (void)dest, (void)want;
    return -1;
#endif
}

Result<LoadedPage> PageReader::read(OpenPage page) {
    PageState& state = static_cast<PageState&>(page.handle());
    std::size_t n = static_cast<std::size_t>(state.st.st_size);
    if (!buffer_.reserve(n + 1)) return std::string(no_memory_for_page);
    char* data = buffer_.data();
    int fd = state.file.get();
    bool first = true;
    Failure failure = read_whole(data, n, [&](char* dest, std::size_t want, std::size_t& got) -> Failure {
        ssize_t r = -1;
        if (std::exchange(first, false) && n > 0) r = read_if_cached(fd, dest, want);
        if (r < 0) r = retry_interrupted([&] { return ::read(fd, dest, want); });
        if (r < 0) return step_failed("cannot read", errno);
        got = static_cast<std::size_t>(r);
        return std::nullopt;
    });
    if (failure) return *failure;
    return LoadedPage(std::move(page), data, n);
}

}  // namespace pagefix
