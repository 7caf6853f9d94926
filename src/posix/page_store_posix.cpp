#include "page_store.h"

#include <dirent.h>
#ifdef __linux__
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#endif
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <set>

#if defined(__APPLE__)
#include <sys/random.h>  // getentropy
#endif

#include "batch_rules.h"
#include "call_rules.h"
#include "carry_posix.h"
#include "change_rules.h"
#include "fd_posix.h"
#include "flush_posix.h"
#include "link_target_posix.h"
#include "page_buffer_posix.h"
#include "page_names.h"
#include "read_whole.h"
#include "staging_rules.h"
#include "temp_file_posix.h"
#include "temp_name.h"

namespace pagefix {
namespace {

// The run's seed for temporary names, from the system's random source.
std::uint64_t random_seed() {
    std::uint64_t seed = 0;
    if (::getentropy(&seed, sizeof seed) != 0) {
        seed = static_cast<std::uint64_t>(std::time(nullptr)) ^ (static_cast<std::uint64_t>(::getpid()) << 32);
    }
    return seed;
}

FileId file_id(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

EntryKind entry_kind(const dirent& entry) {
#ifdef DT_UNKNOWN
    switch (entry.d_type) {
        case DT_REG: return EntryKind::regular;
        case DT_DIR: return EntryKind::directory;
        case DT_LNK: return EntryKind::link;
        case DT_UNKNOWN: return EntryKind::unknown;
        default: return EntryKind::other;
    }
#else
    (void)entry;
    return EntryKind::unknown;
#endif
}

EntryKind stat_kind(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return EntryKind::regular;
    if (S_ISDIR(st.st_mode)) return EntryKind::directory;
    if (S_ISLNK(st.st_mode)) return EntryKind::link;
    return EntryKind::other;
}

Failure not_a_page(EntryKind kind) {
    if (kind == EntryKind::directory) return std::string("Is a directory");
    if (kind != EntryKind::regular) return std::string("Not a regular file");
    return std::nullopt;
}


// Opens `name` for reading only once it is known to be a regular file:
// opening a FIFO or a device can have effects of its own (a writer waiting
// on a FIFO is let go, and what it writes is lost), and the name may have
// been given to one since the listing. On Linux the name is opened as a path
// first, asked, and reopened through that descriptor, which nobody can swap.
// On failure the descriptor is invalid and `st` says what was found (errno
// 0), or errno says why; `link` is set for a link.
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

#ifdef __linux__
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
    if (::lstat(path.c_str(), &there) == 0 && there.st_dev == page.st_dev && there.st_ino == page.st_ino) {
        return watch;
    }
    ::inotify_rm_watch(watcher, watch);
    if (::fstatat(folder.fd.get(), name.c_str(), &in_folder, AT_SYMLINK_NOFOLLOW) == 0 &&
        in_folder.st_dev == page.st_dev && in_folder.st_ino == page.st_ino) {
        return unwatchable_path_moved(folder.described());
    }
    return std::string(changed_while_rewritten);
}
#endif

// What the file system of `fd` is, for the calls its files need.
FileSystemFacts facts_of(int fd) {
#ifdef __linux__
    struct statfs fs {};
    if (::fstatfs(fd, &fs) == 0) return file_system_facts(static_cast<std::uint64_t>(fs.f_type));
#else
    (void)fd;
#endif
    return file_system_facts(0);
}

// What a file system has shown of itself so far: asked once for all its files.
struct FileSystemKnown {
    FileSystemFacts facts;
    Generations generations = Generations::unknown;
};


// The generation of the open file `fd`, where its file system keeps one;
// `known` learns whether it does.
std::optional<std::uint64_t> generation_of(int fd, Generations* known) {
#if defined(__linux__) && defined(FS_IOC_GETVERSION)
    if (known != nullptr && !ask_generation(*known)) return std::nullopt;
    int generation = 0;
    bool answered = ::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0;
    if (known != nullptr) {
        bool not_offered = !answered && (errno == ENOTTY || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL);
        *known = learned_generations(*known, answered, not_offered);
    }
    if (answered) return static_cast<std::uint32_t>(generation);
#else
    (void)fd, (void)known;
#endif
    return std::nullopt;
}

// What tells the open file `fd` from a later file of the same number.
FileMark file_mark(int fd, const struct stat& st, Generations* known) {
    return {true, file_time(ctime_of(st)), static_cast<std::uint64_t>(st.st_size), generation_of(fd, known), {}};
}

// The clock that file systems stamp changes with, read before a page is
// asked: a change after that can only carry this time or a later one.
FileTime clock_now() {
    timespec now{};
#ifdef CLOCK_REALTIME_COARSE
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
#else
    ::clock_gettime(CLOCK_REALTIME, &now);
#endif
    return file_time(now);
}

// The clock at its finest: no change stamped before this reading is later.
FileTime fine_clock_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return file_time(now);
}

// A page whose new content waits for its batch to settle.
struct Staged {
    std::size_t tag;
    TempFile temp;
    FileId id;               // the new file
    std::string page;        // the page's name in the temporary file's folder
    struct stat read_state;  // the page as it was read
    std::size_t bytes;
    int watch;               // the page's change watch, or -1
    std::vector<std::string> warnings;
    FileTime made;           // the clock before the new file was made
};

}  // namespace

struct PageState final : PageHandle {
    Fd file;                         // the page, open for reading
    std::shared_ptr<Folder> folder;  // where the page's file lives
    std::string name;                // the file's name there
    struct stat st {};               // the file when it was opened
    int watch = -1;                  // a change watch on the file, or -1

    FileId id() const override;
    FileMark mark() const override;
    std::uint64_t links() const override;
};

namespace {

// A large page's new content starts on its way to the disk as soon as it
// is written (see start_writeback_early).
void start_writeback(int file, const PageParts& parts) {
#ifdef __linux__
    std::size_t bytes = parts[0].size() + parts[1].size() + parts[2].size();
    if (start_writeback_early(bytes)) ::sync_file_range(file, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)file, (void)parts;
#endif
}

// The new file gets the page's owner first, then its flags, its content,
// and what else it carries.
Failure write_beside(const PageState& state, const PageParts& parts, const FileSystemFacts& facts, uid_t runner,
                     Staged& staged) {
    TempFile& temp = staged.temp;
    struct stat file_stat = temp.made();
    Result<Ownership> kept = carry_owner(state.st, temp.fd(), file_stat);
    if (!kept) return kept.reason();
    int page_fd = state.file.get();
    const FolderTraits& traits = state.folder->traits;
    if (Failure failure = carry_flags(page_fd, temp.fd(), traits, facts.keeps_hints, staged.warnings)) return failure;
    if (Failure failure = temp.write_all(parts)) return failure;
    start_writeback(temp.fd(), parts);
    PagePlace place{state.folder->fd.get(), state.name};
    bool drop_inherited = drop_inherited_acl(traits.default_acl, traits.owner,
                                             static_cast<unsigned>(state.st.st_uid), static_cast<unsigned>(runner));
    if (Failure failure =
            carry_metadata(page_fd, state.st, place, temp.fd(), file_stat, *kept, drop_inherited, staged.warnings)) {
        return failure;
    }
    staged.id = file_id(file_stat);
    return std::nullopt;
}

}  // namespace

FileId PageState::id() const { return file_id(st); }
FileMark PageState::mark() const { return file_mark(file.get(), st, nullptr); }
std::uint64_t PageState::links() const { return static_cast<std::uint64_t>(st.st_nlink); }

struct SystemPageStore::Impl {
    std::size_t link_folders = 0;  // folders that links led to, still open
    std::shared_ptr<Folder> current = std::make_shared<Folder>();
    int current_error = 0;
    std::string current_path;  // absolute, for following links; may be unknown
    uid_t euid = ::geteuid();  // asked once: it does not change during a run
    TempNames temp_names{random_seed()};
    PageBuffer buffer;
    std::vector<Staged> batch;
    std::vector<std::string> leftovers;  // temporary names found by the listing
    std::size_t batch_bytes = 0;
    std::size_t batch_limit = most_batch_pages;
    std::map<std::pair<dev_t, ino_t>, std::weak_ptr<Folder>> folders;  // link targets' folders
    std::map<dev_t, FileSystemKnown> file_systems;  // asked once each
    bool read_ahead = true;  // the folder's pages may have to come from a disk
    bool probe_refused = false;  // the cache alone cannot be read here
    bool read_any = false;   // a page has been read
    bool reads_wait = false; // a page read had to wait for the disk
    Fd watcher;              // the batch's change watches, where times are coarse
    std::set<int> changed;   // watches that saw a change
    bool overflowed = false; // more changes came than the kernel could queue

    Result<OpenPage> open_file(std::shared_ptr<Folder> folder, const std::string& name, bool via_link);
    Result<OpenPage> open_link(const std::string& name);
    std::shared_ptr<Folder> folder_for(LinkTarget& target);
    Failure watch(PageState& state);
    FileSystemKnown& file_system(int fd, dev_t device);
    ssize_t read_if_cached(int fd, char* dest, std::size_t want);
    Failure changed_since_read(int watch);
    Failure check_page(PageState& state);
    std::vector<std::string> flush_folders();
    std::vector<std::shared_ptr<Folder>> to_flush;  // replaced pages' folders, flushed at the end
    bool flush_through_file(const Folder& folder);
};

SystemPageStore::SystemPageStore() : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    impl.current->fd.reset(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!impl.current->fd.valid()) impl.current_error = errno;
    impl.current->traits = folder_traits(impl.current->fd.get());
    impl.current->keeps_old_names = metadata_in_any_order(impl.current->fd.get());
    impl.read_ahead = !facts_of(impl.current->fd.get()).in_memory;
    if (char* cwd = ::getcwd(nullptr, 0)) {
        impl.current_path = cwd;
        std::free(cwd);
    }
    // Staged pages and the folders links led to hold descriptors open: the
    // batch's size follows the process's limit.
    rlimit files{};
    std::optional<std::uint64_t> descriptors;
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        descriptors = static_cast<std::uint64_t>(files.rlim_cur);
    }
    impl.batch_limit = pagefix::batch_limit(most_batch_pages, descriptors);
}

SystemPageStore::~SystemPageStore() = default;

Listing SystemPageStore::list_pages() {
    Listing listing;
    if (impl_->current_error != 0) {
        listing.error = system_reason(impl_->current_error);
        return listing;
    }
    int fd = ::dup(impl_->current->fd.get());
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (dir == nullptr) {
        listing.error = system_reason(errno);
        if (fd >= 0) ::close(fd);
        return listing;
    }
    std::vector<PageEntry> found;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (is_page_name(entry->d_name)) found.push_back({entry->d_name, entry->d_name, entry_kind(*entry)});
        if (is_temporary_name(entry->d_name)) impl_->leftovers.push_back(entry->d_name);
        errno = 0;
    }
    if (errno != 0) listing.error = system_reason(errno);
    ::closedir(dir);
    std::vector<std::string> names;
    for (const PageEntry& page : found) names.push_back(page.name);
    for (std::size_t i : page_order(names)) listing.pages.push_back(std::move(found[i]));
    return listing;
}

// A run holds a shared lock on each folder where it has files of its own
// (see Folder::hold_run_lock), so a run that can take the current folder's
// lock alone knows that the runs that left these files are gone; where
// another run is going, they wait for a later run. The lock is held while
// they are removed, so that no run starting meanwhile puts a file of its own
// among them. Where the folder's metadata reaches the disk in any order, a
// leftover may be the only name of a replaced page's old file, which must
// stay until the rename is on disk: the folder is flushed first.
std::vector<std::pair<std::string, std::string>> SystemPageStore::remove_leftovers() {
    std::vector<std::pair<std::string, std::string>> kept;
    std::vector<std::string> names = std::move(impl_->leftovers);
    Folder& current = *impl_->current;
    int folder = current.fd.get();
    if (names.empty() || ::flock(folder, LOCK_EX | LOCK_NB) != 0) return kept;
    bool flushed = !current.keeps_old_names;
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!flushed && ::fsync(folder) != 0) {
            kept.push_back({name, step_failed("the folder could not be flushed first", errno)});
            break;
        }
        flushed = true;
        if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) kept.push_back({name, system_reason(errno)});
    }
    // From the folder's lock alone to this run's share of it.
    current.run_lock = ::flock(folder, LOCK_SH | LOCK_NB) == 0;
    return kept;
}

void SystemPageStore::expect(const PageEntry& page) {
    // Until the first read shows that pages come from memory, and for good
    // once one had to wait; never for a link or anything but a page.
    bool useful = impl_->read_ahead && (!impl_->read_any || impl_->reads_wait);
    if (!useful || page.kind != EntryKind::regular) return;
    struct stat st {};
    bool link = false;
    Fd file = open_regular(impl_->current->fd.get(), page.name, st, link);
    if (file.valid()) ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_WILLNEED);
}

std::optional<FileId> SystemPageStore::identity(const PageEntry& page) {
    struct stat st {};
    int folder = impl_->current->fd.get();
    if (::fstatat(folder, page.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (!S_ISLNK(st.st_mode)) return file_id(st);
    // Only where the run would follow the link.
    Result<LinkTarget> target = follow_link(folder, impl_->current_path, page.name, impl_->euid);
    if (!target || ::fstatat(target->folder.get(), target->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    return file_id(st);
}

Result<OpenPage> SystemPageStore::open(const PageEntry& page) {
    EntryKind kind = page.kind;
    if (kind == EntryKind::unknown) {
        // The listing did not say: ask the file, without following a link.
        struct stat st {};
        if (::fstatat(impl_->current->fd.get(), page.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return step_failed("cannot open", errno);
        }
        kind = stat_kind(st);
    }
    if (kind == EntryKind::link) return impl_->open_link(page.name);
    if (Failure failure = not_a_page(kind)) return *failure;
    return impl_->open_file(impl_->current, page.name, false);
}

// A page that is a link stays a link: the file it points to is the one
// that is read and replaced, in that file's own folder.
Result<OpenPage> SystemPageStore::Impl::open_link(const std::string& name) {
    Result<LinkTarget> target = follow_link(current->fd.get(), current_path, name, euid);
    if (!target) return target.reason();
    // Whatever it is, it is asked before it is opened: opening a device
    // can have effects of its own.
    struct stat st {};
    if (::fstatat(target->folder.get(), target->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return step_failed("cannot open", errno);
    }
    if (Failure failure = not_a_page(stat_kind(st))) return *failure;
    std::string file = target->name;
    return open_file(folder_for(*target), file, true);
}

// Folders that links lead to are shared by the pages in them, so that a
// batch holds one descriptor per folder.
std::shared_ptr<Folder> SystemPageStore::Impl::folder_for(LinkTarget& target) {
    struct stat st {};
    if (::fstat(target.folder.get(), &st) == 0) {
        struct stat here {};
        if (::fstat(current->fd.get(), &here) == 0 && here.st_dev == st.st_dev && here.st_ino == st.st_ino) {
            return current;
        }
        if (auto known = folders[{st.st_dev, st.st_ino}].lock()) return known;
    }
    auto folder = std::make_shared<Folder>();
    folder->fd.reset(::openat(target.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder->fd.valid()) {
        // A folder the runner may pass through and write, but not read.
        folder->fd = std::move(target.folder);
        folder->readable = false;
    }
    folder->path = target.path;
    folder->traits = folder_traits(folder->fd.get());
    folder->keeps_old_names = metadata_in_any_order(folder->fd.get());
    folder->open_count = &link_folders;
    ++link_folders;
    folders[{st.st_dev, st.st_ino}] = folder;
    return folder;
}

// Opens the file for reading without following a link and without waiting
// on a FIFO.
Result<OpenPage> SystemPageStore::Impl::open_file(std::shared_ptr<Folder> folder, const std::string& name, bool via_link) {
    auto state = std::make_unique<PageState>();
    FileTime now = clock_now();
    bool link = false;
    state->file = open_regular(folder->fd.get(), name, state->st, link);
    if (!state->file.valid()) {
        // The name became a link after the listing: it is judged as one.
        if (link && !via_link) return open_link(name);
        if (link) return step_failed("cannot open", ELOOP);
        if (errno == 0) return *not_a_page(stat_kind(state->st));
        return step_failed("cannot open", errno);
    }
    state->folder = std::move(folder);
    state->name = name;
    if (times_may_hide_a_change(file_time(ctime_of(state->st)), now)) {
        if (Failure failure = watch(*state)) return *failure;
    }
    if (Failure failure = check_page(*state)) return *failure;
    return OpenPage(std::move(state), via_link);
}

FileSystemKnown& SystemPageStore::Impl::file_system(int fd, dev_t device) {
    auto [it, added] = file_systems.try_emplace(device);
    if (added) it->second.facts = facts_of(fd);
    return it->second;
}

// Where the times could hide a change (the page changed a moment ago, within
// the step of the file system's clock), the kernel is asked to tell of any
// change instead. The file is asked again once the watch is in place, so
// nothing falls between. Without the watch a change by someone else could go
// unseen, so a page that cannot be watched is left as it is.
Failure SystemPageStore::Impl::watch(PageState& state) {
#ifdef __linux__
    constexpr std::uint32_t changes = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
    if (!watcher.valid()) watcher.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    bool watched_by_name = false;
    if (watcher.valid()) {
        std::string path = "/proc/self/fd/" + std::to_string(state.file.get());
        state.watch = ::inotify_add_watch(watcher.get(), path.c_str(), changes);
        if (state.watch < 0 && errno == ENOENT) {
            // No /proc here (a build chroot, a bare mount namespace): the
            // page is watched through its name, if that still leads to it.
            Result<int> by_name = watch_by_name(watcher.get(), *state.folder, state.name, state.st, changes);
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

// Reads what the system holds in memory already, without waiting for a disk,
// and notes whether the page had to wait: pages are read ahead only where
// one did. Returns -1 where the rest is to be read as usual.
ssize_t SystemPageStore::Impl::read_if_cached(int fd, char* dest, std::size_t want) {
#if defined(__linux__) && defined(RWF_NOWAIT)
    if (!probe_cache(!read_ahead, reads_wait, probe_refused)) return -1;
    iovec piece{dest, want};
    ssize_t r = ::preadv2(fd, &piece, 1, -1, RWF_NOWAIT);
    if (r < 0 && errno != EAGAIN) {
        probe_refused = errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL;
        return -1;  // no hint either way
    }
    read_any = true;
    if (r < 0 || static_cast<std::size_t>(r) < want - 1) reads_wait = true;
    return r > 0 ? r : -1;
#else
    (void)fd, (void)dest, (void)want;
    return -1;
#endif
}

// Why the page must be left as it is, if its watch saw a change; when the
// kernel's queue overflowed, any watched page may have changed.
Failure SystemPageStore::Impl::changed_since_read(int watch) {
#ifdef __linux__
    if (watch < 0 || !watcher.valid()) return std::nullopt;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(watcher.get(), events, sizeof events)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            if (event->mask & IN_Q_OVERFLOW) overflowed = true;
            changed.insert(event->wd);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return changed_after_read(changed.count(watch) != 0, overflowed);
#else
    (void)watch;
#endif
    return std::nullopt;
}

// Only regular files are pages, and only those that this process may write:
// a page is refused as opening it for writing would refuse it.
Failure SystemPageStore::Impl::check_page(PageState& state) {
    if (Failure failure = not_a_page(stat_kind(state.st))) return failure;
    bool own_writable = state.st.st_uid == euid && (state.st.st_mode & S_IWUSR);
    if (!own_writable && ::faccessat(state.folder->fd.get(), state.name.c_str(), W_OK, AT_EACCESS) != 0) {
        return step_failed("not writable", errno);
    }
    if (static_cast<std::uint64_t>(state.st.st_size) >= SIZE_MAX) {
        return std::string("File too large to hold in memory");
    }
    return std::nullopt;
}

Result<LoadedPage> SystemPageStore::read(OpenPage page) {
    PageState& state = static_cast<PageState&>(page.handle());
    std::size_t n = static_cast<std::size_t>(state.st.st_size);
    if (!impl_->buffer.reserve(n + 1)) return std::string("Not enough memory to hold the page");
    char* data = impl_->buffer.data();
    int fd = state.file.get();
    bool first = true;
    Failure failure = read_whole(data, n, [&](char* dest, std::size_t want, std::size_t& got) -> Failure {
        ssize_t r = -1;
        if (std::exchange(first, false) && n > 0) r = impl_->read_if_cached(fd, dest, want);
        if (r < 0) r = retry_interrupted([&] { return ::read(fd, dest, want); });
        if (r < 0) return step_failed("cannot read", errno);
        got = static_cast<std::size_t>(r);
        return std::nullopt;
    });
    if (failure) return *failure;
    return LoadedPage(std::move(page), data, n);
}

Staging SystemPageStore::stage(LoadedPage page, const PageParts& parts, std::size_t tag) {
    PageState& state = static_cast<PageState&>(page.opened().handle());
    if (Failure refused = folder_refuses_replacement(state.folder->traits.append_only, state.folder->where())) {
        return refused;
    }
    // Whether the page waits for the batch to settle, where it finds no room.
    bool holds_files = !impl_->batch.empty(), watched = state.watch >= 0;
    auto no_room = [=](int error) { return stage_after_settling(error_kind(error), holds_files, watched); };
    Staged staged{tag, TempFile(), {}, state.name, state.st, 0, state.watch, {}, clock_now()};
    TempFile& temp = staged.temp;
    if (Failure failure = temp.create(state.folder, impl_->temp_names)) {
        if (no_room(errno)) return Staging(std::move(page));
        return failure;
    }
    const FileSystemFacts& facts = impl_->file_system(state.file.get(), state.st.st_dev).facts;
    if (Failure failure = write_beside(state, parts, facts, impl_->euid, staged)) {
        int error = errno;
        if (Failure left = temp.discard()) return Failure(*failure + "; " + *left);
        if (no_room(error)) return Staging(std::move(page));
        return failure;
    }
    for (std::string_view part : parts) staged.bytes += part.size();
    impl_->batch_bytes += staged.bytes;
    impl_->batch.push_back(std::move(staged));
    return {};
}

bool SystemPageStore::batch_full() const {
    const Impl& impl = *impl_;
    return pagefix::batch_full(impl.batch.size(), impl.link_folders, impl.batch_limit, impl.batch_bytes,
                               most_batch_bytes);
}

// Flushes the batch's new files, one file system at a time; then each new
// file whose flush worked replaces its page, in order; then the folders
// that changed are flushed, so that the replacements last too.
SettleReport SystemPageStore::settle() {
    std::vector<Staged>& batch = impl_->batch;
    std::vector<Failure> flushed(batch.size());
    std::map<dev_t, std::vector<std::size_t>> by_device;
    for (std::size_t i = 0; i < batch.size(); ++i) by_device[batch[i].read_state.st_dev].push_back(i);
    for (const auto& [device, members] : by_device) {
        std::vector<int> files;
        for (std::size_t i : members) files.push_back(batch[i].temp.fd());
        std::vector<Failure> failures = flush_files(files, impl_->batch_bytes);
        for (std::size_t k = 0; k < members.size(); ++k) flushed[members[k]] = std::move(failures[k]);
    }
    SettleReport report;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        Staged& staged = batch[i];
        Settled settled;
        settled.tag = staged.tag;
        settled.failure = std::move(flushed[i]);
        if (!settled.failure) settled.failure = impl_->changed_since_read(staged.watch);
        if (!settled.failure) settled.failure = staged.temp.replace(staged.page, staged.read_state);
        if (settled.failure) {
            if (Failure left = staged.temp.discard()) *settled.failure += "; " + *left;
        }
        if (!settled.failure) {
            // The rename changed the new file's change time. Where the file
            // system stamps it with this system's clock, it lies between the
            // second in which the file was made (some keep whole seconds
            // only) and the clock now; elsewhere it is asked.
            FileSystemKnown& known = impl_->file_system(staged.temp.fd(), staged.read_state.st_dev);
            FileTime now = fine_clock_now();
            FileTime made{staged.made.seconds, 0};
            settled.new_id = staged.id;
            int fd = staged.temp.fd();
            if (known.facts.our_clock && !(now < made)) {
                settled.new_mark = {true, made, staged.bytes, generation_of(fd, &known.generations), now};
            } else if (struct stat left {}; ::fstat(fd, &left) == 0) {
                settled.new_mark = file_mark(fd, left, &known.generations);
            }
            settled.warnings = std::move(staged.warnings);
        }
        report.pages.push_back(std::move(settled));
    }
    report.errors = impl_->flush_folders();
    // The batch's new files were made one after another, and mostly hold
    // neighbouring numbers: they are closed together.
    std::vector<int> done;
    for (Staged& staged : batch) {
        if (int fd = staged.temp.release_fd(); fd >= 0) done.push_back(fd);
    }
    close_all(done);
    batch.clear();
    impl_->batch_bytes = 0;
    if (pagefix::flush_link_folders(impl_->link_folders, impl_->batch_limit)) {
        // Folders waiting for their flush would leave the next batch little
        // room: they are flushed now, and closed.
        for (std::string& error : finish()) report.errors.push_back(std::move(error));
    }
    impl_->watcher.reset();  // and with it, every watch of the batch
    impl_->changed.clear();
    impl_->overflowed = false;
    return report;
}

// Folders whose pages were replaced wait for the end of the run to be
// flushed: a later batch's flush of the file system makes their renames last
// meanwhile, and a crash before that leaves each page old or new alike. A
// folder that may not be read is flushed now, through a new file in it; so
// is a folder whose replaced files keep a second name until it is flushed,
// and then those names go.
std::vector<std::string> SystemPageStore::Impl::flush_folders() {
    std::vector<std::string> failures;
    std::set<const Folder*> unflushed;
    for (Staged& staged : batch) {
        std::shared_ptr<Folder> folder = staged.temp.folder_ref();
        if (folder->dirty && folder->readable && !folder->keeps_old_names) {
            if (std::find(to_flush.begin(), to_flush.end(), folder) == to_flush.end()) to_flush.push_back(folder);
        } else if (folder->dirty) {
            folder->dirty = false;
            bool flushed = folder->readable ? ::fsync(folder->fd.get()) == 0 : flush_through_file(*folder);
            if (!flushed) {
                failures.push_back(step_failed("cannot flush " + folder->described(), errno));
                unflushed.insert(folder.get());
            }
        }
        if (unflushed.count(folder.get()) != 0) {
            std::string kept = staged.temp.keep_old_name();
            if (!kept.empty()) failures.push_back(staged.page + ": its old file keeps the name " + kept + folder->where());
        } else if (Failure left = staged.temp.drop_old_name()) {
            failures.push_back(staged.page + ": " + *left);
        }
    }
    return failures;
}

// A folder that may not be read cannot be flushed itself; its file system
// is, through one of the batch's new files in it.
bool SystemPageStore::Impl::flush_through_file(const Folder& folder) {
    for (const Staged& staged : batch) {
        // A page that failed gave its new file back: only a replaced one serves.
        if (staged.temp.fd() < 0 || &staged.temp.folder() != &folder) continue;
        return flush_file_system(staged.temp.fd());
    }
    errno = EBADF;
    return false;
}

std::vector<std::string> SystemPageStore::finish() {
    std::vector<std::string> failures;
    for (const std::shared_ptr<Folder>& folder : impl_->to_flush) {
        if (!folder->dirty) continue;
        folder->dirty = false;
        if (::fsync(folder->fd.get()) != 0) failures.push_back(step_failed("cannot flush " + folder->described(), errno));
    }
    impl_->to_flush.clear();
    return failures;
}

}  // namespace pagefix
