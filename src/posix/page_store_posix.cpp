// The POSIX store: the current folder, as the file system has it, put
// together from the units that each do one part of the work (the folders,
// opening and reading pages, the change watch, the batch).
#include "page_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "batch_posix.h"
#include "batch_rules.h"
#include "change_watch_posix.h"
#include "fd_posix.h"
#include "file_state_posix.h"
#include "file_system_posix.h"
#include "folder_posix.h"
#include "link_target_posix.h"
#include "open_page_posix.h"
#include "page_names.h"
#include "page_reader_posix.h"
#include "temp_name.h"

namespace pagefix {
namespace {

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

}  // namespace

struct SystemPageStore::Impl {
    LinkFolders link_folders;  // folders that links led to
    std::shared_ptr<Folder> current = std::make_shared<Folder>();
    int current_error = 0;
    std::string current_path;  // absolute, for following links; may be unknown
    uid_t euid = ::geteuid();  // asked once: it does not change during a run
    PageReader reader;
    ChangeWatch watch;                   // the batch's pages, where times are coarse
    PosixBatch batch{euid, watch, link_folders};
    std::vector<std::string> leftovers;  // temporary names found by the listing
    bool lease_refused_to_runner = false;  // a page not the runner's was refused a lease

    Result<OpenPage> open_file(std::shared_ptr<Folder> folder, const std::string& name, bool via_link);
    Result<OpenPage> open_link(const std::string& name);
};

SystemPageStore::SystemPageStore() : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    impl.current->fd.reset(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!impl.current->fd.valid()) impl.current_error = errno;
    impl.current->ask_traits();
    impl.reader.set_read_ahead(!facts_of(impl.current->fd.get()).in_memory);
    if (char* cwd = ::getcwd(nullptr, 0)) {
        impl.current_path = cwd;
        std::free(cwd);
    }
    impl.batch.fit_descriptor_limit();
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

LeftoverReport SystemPageStore::remove_leftovers() {
    return pagefix::remove_leftovers(*impl_->current, std::move(impl_->leftovers));
}

void SystemPageStore::prefetch(const PageEntry& page) { impl_->reader.prefetch(impl_->current->fd.get(), page); }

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
    return open_file(link_folders.folder_for(*target, current), file, true);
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
        if (Failure failure = watch.watch(*state)) return *failure;
    }
    if (Failure failure = check_page(*state, euid)) return *failure;
    if (Failure failure = lease_page(*state, euid, lease_refused_to_runner)) return *failure;
    return OpenPage(std::move(state), via_link);
}

Result<LoadedPage> SystemPageStore::read(OpenPage page) { return impl_->reader.read(std::move(page)); }

Staging SystemPageStore::stage(LoadedPage page, const PageParts& parts, std::size_t page_index) {
    return impl_->batch.stage(std::move(page), parts, page_index);
}

bool SystemPageStore::batch_full() const { return impl_->batch.full(); }

BatchReport SystemPageStore::commit_batch() {
    BatchReport report = impl_->batch.commit();
    impl_->watch.end_batch();
    return report;
}

std::vector<std::string> SystemPageStore::flush_replaced_folders() { return impl_->batch.flush_replaced_folders(); }

}  // namespace pagefix
