#include "open_page_posix.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>

#include "change_rules.h"
#include "file_state_posix.h"
#include "page_names.h"
#include "read_whole.h"

namespace pagefix {
namespace {

// More than a batch holds at once (its pages, and one being opened).
constexpr int lease_slots = 4096;

enum : int { free_slot = 0, taking = 1, leased = 2, broken_lease = 3 };

struct LeaseSlot {
    volatile std::sig_atomic_t state = free_slot;
    volatile std::sig_atomic_t signalled = 0;  // a break was told while the lease was being taken
    int fd = -1;
};

LeaseSlot leases[lease_slots];
int next_lease = 0;  // where the search for a free entry starts

#ifdef F_SETLEASE
// A lease being broken says what it is to become: nothing, for a read
// lease that a writer breaks. It is given up at once.
void give_up_if_broken(LeaseSlot& slot) noexcept {
    if (::fcntl(slot.fd, F_GETLEASE) != F_UNLCK) return;
    ::fcntl(slot.fd, F_SETLEASE, F_UNLCK);
    slot.state = broken_lease;
}

void lease_broken(int) noexcept {
    int saved = errno;
    for (LeaseSlot& slot : leases) {
        if (slot.state == leased) give_up_if_broken(slot);
        if (slot.state == taking) slot.signalled = 1;
    }
    errno = saved;
}

// SIGIO ends a process by default: its handler is in place before the
// first lease, and the signal let through, whatever the caller set.
void hear_breaks() noexcept {
    static bool heard = false;
    if (heard) return;
    heard = true;
    struct sigaction action {};
    action.sa_handler = lease_broken;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGIO, &action, nullptr);
    sigset_t io;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    ::sigprocmask(SIG_UNBLOCK, &io, nullptr);
}
#endif

}  // namespace

int PageLease::take(int fd) noexcept {
#ifdef F_SETLEASE
    forget();
    hear_breaks();
    for (int n = 0; n < lease_slots && slot_ < 0; ++n) {
        int i = (next_lease + n) % lease_slots;
        if (leases[i].state == free_slot) slot_ = i;
    }
    if (slot_ < 0) return ENOSPC;
    next_lease = (slot_ + 1) % lease_slots;
    LeaseSlot& slot = leases[slot_];
    slot.fd = fd;
    slot.signalled = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);  // filled in before the handler may see it
    slot.state = taking;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
        int error = errno;
        forget();
        return error;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    slot.state = leased;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // A break told before the lease was in the table is looked for here.
    if (slot.signalled) give_up_if_broken(slot);
    return 0;
#else
    (void)fd;
    return ENOSYS;
#endif
}

bool PageLease::broken() const noexcept { return slot_ >= 0 && leases[slot_].state == broken_lease; }

void PageLease::forget() noexcept {
    if (slot_ < 0) return;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    leases[slot_].state = free_slot;
    slot_ = -1;
}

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

Failure lease_page(PageState& state, uid_t euid, bool& refused_to_runner) {
    bool runners = state.st.st_uid == euid;
    if (!ask_for_lease(runners, refused_to_runner)) return std::nullopt;
    int error = state.lease.take(state.file.get());
    if (error == 0) return std::nullopt;
    if (!runners && (error == EACCES || error == EPERM)) refused_to_runner = true;
    return lease_refused(error == EAGAIN || error == EWOULDBLOCK ? ErrorKind::in_use : error_kind(error));
}

}  // namespace pagefix
