#include "page_store.h"
#include "read_whole.h"
#include "temp_name.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>

namespace pagefix {
namespace {

std::string system_reason(int error) { return std::strerror(error); }

std::string step_failed(const char* step, int error) {
    return std::string(step) + ": " + system_reason(error);
}

// A file descriptor that closes itself.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Pages are the names that end in ".htm" in any letter case; names that
// begin with a dot are hidden files, not pages.
bool is_page_name(const char* name) {
    std::size_t len = std::strlen(name);
    return name[0] != '.' && len > 4 && strcasecmp(name + len - 4, ".htm") == 0;
}

// The run's seed for temporary names, from the system's random source.
std::uint64_t random_seed() {
    std::uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, 0) != sizeof seed) {
        seed = static_cast<std::uint64_t>(std::time(nullptr)) ^ (static_cast<std::uint64_t>(getpid()) << 32);
    }
    return seed;
}

// The absolute path that a name finally leads to, through every link; fails
// (with errno set) when it leads nowhere.
std::optional<std::string> real_path(const std::string& name) {
    char* resolved = ::realpath(name.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string path(resolved);
    std::free(resolved);
    return path;
}

// An absolute path as its folder and its name there.
std::pair<std::string, std::string> split_path(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The one buffer that holds a page, reused from page to page and grown only
// when a page does not fit. It is mapped in huge pages where the system
// offers them: filling a large page's buffer then costs one fault per 2 MiB
// instead of one per 4 KiB.
class PageBuffer {
public:
    PageBuffer() = default;
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    ~PageBuffer() { release(); }

    char* data() { return data_; }

    bool reserve(std::size_t size) {
        if (size <= capacity_) return true;
        release();
        constexpr std::size_t huge_page = std::size_t(2) << 20;
        if (size > SIZE_MAX - huge_page) return false;
        std::size_t bytes = (size + huge_page - 1) / huge_page * huge_page;
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
#ifdef MADV_HUGEPAGE
        ::madvise(p, bytes, MADV_HUGEPAGE);
#endif
        data_ = static_cast<char*>(p);
        capacity_ = bytes;
        return true;
    }

private:
    void release() {
        if (data_ != nullptr) ::munmap(data_, capacity_);
        data_ = nullptr;
        capacity_ = 0;
    }

    char* data_ = nullptr;
    std::size_t capacity_ = 0;
};

// Where a page's content really lives: the page itself, or the file that a
// page which is a symbolic link points to.
struct Target {
    int dir_fd = -1;      // the folder that holds the file
    Fd owned_dir;         // set when that folder is not the current one
    std::string name;     // the file's name in that folder
};

// The new content of a page, on its way in. It is written to a new file in
// the page's folder and takes the page's place by rename; until then the
// destructor removes it, so whatever fails, the page stays as it was.
class TempFile {
public:
    explicit TempFile(int dir_fd) : dir_fd_(dir_fd) {}
    ~TempFile() {
        fd_.reset();
        if (!name_.empty()) ::unlinkat(dir_fd_, name_.c_str(), 0);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    Failure create(TempNames& names, mode_t mode) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = names.next(".tmp");
            int fd = ::openat(dir_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            if (fd >= 0) {
                fd_.reset(fd);
                name_ = std::move(name);
                return std::nullopt;
            }
            if (errno != EEXIST) break;
        }
        return step_failed("cannot create a temporary file", errno);
    }

    Failure write_all(const std::array<std::string_view, 3>& parts) {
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
            ssize_t n = ::writev(fd_.get(), next, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return step_failed("cannot write", errno);
            }
            advance(next, left, static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }

    // Gives the new file the page's owner and permissions, flushes it to
    // disk, and renames it over the page.
    Failure commit(const struct stat& page, mode_t created_mode, const Target& target,
                   uid_t euid, gid_t egid) {
        mode_t mode = page.st_mode & 07777;
        if (page.st_uid != euid || page.st_gid != egid) {
            // Only root may give a file away; a member of the page's group
            // may still keep the group. A new file left in our own group
            // gets no group rights: that group had none over the page.
            if (::fchown(fd_.get(), page.st_uid, page.st_gid) != 0 &&
                ::fchown(fd_.get(), static_cast<uid_t>(-1), page.st_gid) != 0 && page.st_gid != egid) {
                mode &= ~(S_IRWXG | S_ISGID);
            }
        }
        if (mode != created_mode && ::fchmod(fd_.get(), mode) != 0) {
            return step_failed("cannot set permissions", errno);
        }
        if (::fsync(fd_.get()) != 0) return step_failed("cannot write", errno);
        if (::close(fd_.release()) != 0) return step_failed("cannot write", errno);
        if (::renameat(dir_fd_, name_.c_str(), target.dir_fd, target.name.c_str()) != 0) {
            return step_failed("cannot replace", errno);
        }
        name_.clear();
        return std::nullopt;
    }

private:
    static void advance(iovec*& next, int& left, std::size_t written) {
        while (written > 0 && left > 0) {
            std::size_t step = std::min(written, next->iov_len);
            next->iov_base = static_cast<char*>(next->iov_base) + step;
            next->iov_len -= step;
            written -= step;
            if (next->iov_len == 0) ++next, --left;
        }
    }

    int dir_fd_;
    Fd fd_;
    std::string name_;
};

}  // namespace

struct PageStore::Impl {
    Fd folder;            // the current folder, that all names are relative to
    int folder_error = 0;
    bool folder_changed = false;
    TempNames temp_names{random_seed()};
    mode_t umask_bits = 0;
    uid_t euid = ::geteuid();  // asked once: they do not change during a run
    gid_t egid = ::getegid();

    std::set<std::string> page_names;     // the names listed in this folder
    std::set<std::string> link_targets;   // files already reached through a link
    std::string folder_path;              // the current folder, resolved

    PageBuffer buffer;
    std::size_t size = 0;
    struct stat page_stat {};
    Target target;

    Failure open_page(const PageEntry& page, Fd& fd);
    Failure follow_link(const PageEntry& page, Fd& fd);
    Failure check_page(const Fd& fd);
    Failure read_page(const Fd& fd);
};

PageStore::PageStore() : impl_(std::make_unique<Impl>()) {
    int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) impl_->folder_error = errno;
    impl_->folder.reset(fd);
    impl_->umask_bits = ::umask(0);
    ::umask(impl_->umask_bits);
}

PageStore::~PageStore() = default;

Listing PageStore::list_pages() {
    Listing listing;
    if (impl_->folder_error != 0) {
        listing.error = system_reason(impl_->folder_error);
        return listing;
    }
    int fd = ::dup(impl_->folder.get());
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (dir == nullptr) {
        listing.error = system_reason(errno);
        if (fd >= 0) ::close(fd);
        return listing;
    }
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (is_page_name(entry->d_name)) {
            listing.pages.push_back({entry->d_name, entry->d_name, entry->d_type});
            impl_->page_names.insert(entry->d_name);
        }
        errno = 0;
    }
    if (errno != 0) listing.error = system_reason(errno);
    ::closedir(dir);
    // Byte order, as strcmp sorts: the same order on every run.
    std::sort(listing.pages.begin(), listing.pages.end(),
              [](const PageEntry& a, const PageEntry& b) { return a.name < b.name; });
    return listing;
}

// A page that is a link leads to a file that may be reached by another name
// of the same run: a page of this folder, or the target of an earlier link.
// That file is rewritten once, so that it never receives two style blocks in
// one run.
std::optional<std::string> PageStore::already_rewritten(const PageEntry& page) {
    if (page.type_hint != DT_LNK) return std::nullopt;
    auto path = real_path(page.name);
    if (!path) return std::nullopt;  // reading it will say why
    if (impl_->folder_path.empty()) impl_->folder_path = real_path(".").value_or("");
    auto [dir, name] = split_path(*path);
    bool sibling = dir == impl_->folder_path && impl_->page_names.count(name) != 0;
    if (sibling || !impl_->link_targets.insert(*path).second) {
        return std::string("links to a file that this run rewrites under another name; left as it is");
    }
    return std::nullopt;
}

// Opens the page for reading without following a link and without waiting
// on a FIFO; a page that is a link is opened through the file it points to.
Failure PageStore::Impl::open_page(const PageEntry& page, Fd& fd) {
    switch (page.type_hint) {
        case DT_DIR: return std::string("Is a directory");
        case DT_FIFO: case DT_SOCK: case DT_CHR: case DT_BLK:
            return std::string("Not a regular file");
        case DT_LNK: return follow_link(page, fd);
        default: break;
    }
    int flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    fd.reset(::openat(folder.get(), page.name.c_str(), flags));
    if (fd.get() < 0) {
        if (errno == ELOOP) return follow_link(page, fd);
        return step_failed("cannot open", errno);
    }
    target.owned_dir.reset();
    target.dir_fd = folder.get();
    target.name = page.name;
    return std::nullopt;
}

// A page that is a link stays a link: the file it points to is the one that
// is read and replaced, in that file's own folder.
Failure PageStore::Impl::follow_link(const PageEntry& page, Fd& fd) {
    auto path = real_path(page.name);
    if (!path) {
        if (errno == ENOENT) return std::string("Broken symbolic link");
        return step_failed("cannot follow the link", errno);
    }
    auto [dir, name] = split_path(*path);
    target.owned_dir.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (target.owned_dir.get() < 0) return step_failed("cannot open the link's folder", errno);
    target.dir_fd = target.owned_dir.get();
    target.name = name;
    fd.reset(::openat(target.dir_fd, target.name.c_str(),
                      O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return step_failed("cannot open", errno);
    return std::nullopt;
}

// Only regular files are pages, and only those that this process may write:
// a read-only page is refused as opening it for writing would refuse it.
Failure PageStore::Impl::check_page(const Fd& fd) {
    if (::fstat(fd.get(), &page_stat) != 0) return step_failed("cannot open", errno);
    if (S_ISDIR(page_stat.st_mode)) return std::string("Is a directory");
    if (!S_ISREG(page_stat.st_mode)) return std::string("Not a regular file");
    bool own_writable = page_stat.st_uid == euid && (page_stat.st_mode & S_IWUSR);
    if (!own_writable &&
        ::faccessat(target.dir_fd, target.name.c_str(), W_OK, AT_EACCESS) != 0) {
        return step_failed("not writable", errno);
    }
    if (static_cast<std::uint64_t>(page_stat.st_size) >= SIZE_MAX) {
        return std::string("File too large to hold in memory");
    }
    return std::nullopt;
}

Failure PageStore::Impl::read_page(const Fd& fd) {
    std::size_t n = static_cast<std::size_t>(page_stat.st_size);
    if (!buffer.reserve(n + 1)) return std::string("Not enough memory to hold the page");
    Failure failure = read_whole(buffer.data(), n, [&fd](char* dest, std::size_t want, std::size_t& got) -> Failure {
        for (;;) {
            ssize_t r = ::read(fd.get(), dest, want);
            if (r >= 0) {
                got = static_cast<std::size_t>(r);
                return std::nullopt;
            }
            if (errno != EINTR) return step_failed("cannot read", errno);
        }
    });
    if (!failure) size = n;
    return failure;
}

Failure PageStore::load(const PageEntry& page) {
    impl_->size = 0;
    Fd fd;
    if (Failure failure = impl_->open_page(page, fd)) return failure;
    if (Failure failure = impl_->check_page(fd)) return failure;
    return impl_->read_page(fd);
}

char* PageStore::data() { return impl_->buffer.data(); }

std::size_t PageStore::size() const { return impl_->size; }

std::uint64_t PageStore::link_count() const { return impl_->page_stat.st_nlink; }

Failure PageStore::replace(const std::array<std::string_view, 3>& parts) {
    Target& target = impl_->target;
    // Created with the page's permissions where the umask allows, so that
    // most pages need no chmod.
    mode_t wanted = impl_->page_stat.st_mode & 0777;
    TempFile temp(target.dir_fd);
    if (Failure failure = temp.create(impl_->temp_names, wanted)) return failure;
    if (Failure failure = temp.write_all(parts)) return failure;
    if (Failure failure = temp.commit(impl_->page_stat, wanted & ~impl_->umask_bits, target,
                                      impl_->euid, impl_->egid)) {
        return failure;
    }
    if (target.owned_dir.get() < 0) {
        impl_->folder_changed = true;
    } else if (::fsync(target.owned_dir.get()) != 0) {
        return step_failed("cannot flush the link's folder", errno);
    }
    return std::nullopt;
}

Failure PageStore::finish() {
    if (impl_->folder_changed && ::fsync(impl_->folder.get()) != 0) {
        return system_reason(errno);
    }
    return std::nullopt;
}

}  // namespace pagefix
