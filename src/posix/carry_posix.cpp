#include "carry_posix.h"

#include <unistd.h>

#include <optional>
#include <string_view>

#include "acl_rules.h"
#include "carry_rules.h"
#include "fd_posix.h"
#include "kept_rights.h"

#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#endif

namespace pagefix {
namespace {

// The file system has no room for this kind of attribute at all.
bool cannot_hold(int error) { return error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS; }

// What the runner may do with the page: read, write, execute.
unsigned runner_rights(PagePlace place) {
    unsigned rights = 0;
    for (auto [mode, bit] : {std::pair{R_OK, 4u}, {W_OK, 2u}, {X_OK, 1u}}) {
        if (::faccessat(place.folder, place.name.c_str(), mode, AT_EACCESS) == 0) rights |= bit;
    }
    return rights;
}

#ifdef __linux__

constexpr const char* acl_attribute = "system.posix_acl_access";

Failure read_attribute(int fd, const std::string& name, std::optional<std::string>& value) {
    for (;;) {
        ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
        if (size < 0) {
            if (errno == ENODATA || cannot_hold(errno)) {
                value.reset();
                return std::nullopt;
            }
            return step_failed("cannot read the extended attribute " + name, errno);
        }
        std::string bytes(static_cast<std::size_t>(size), '\0');
        ssize_t got = ::fgetxattr(fd, name.c_str(), bytes.data(), bytes.size());
        if (got >= 0) {
            bytes.resize(static_cast<std::size_t>(got));
            value = std::move(bytes);
            return std::nullopt;
        }
        if (errno != ERANGE) return step_failed("cannot read the extended attribute " + name, errno);
    }
}

Failure attribute_names(int fd, std::vector<std::string>& names) {
    // Most pages have few attributes or none: one call usually does.
    std::string list(1024, '\0');
    for (;;) {
        ssize_t got = ::flistxattr(fd, list.data(), list.size());
        if (got >= 0) {
            list.resize(static_cast<std::size_t>(got));
            break;
        }
        if (cannot_hold(errno)) return std::nullopt;
        if (errno != ERANGE) return step_failed("cannot read the extended attributes", errno);
        ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0) return step_failed("cannot read the extended attributes", errno);
        list.assign(static_cast<std::size_t>(size) + 1, '\0');
    }
    for (std::size_t at = 0; at < list.size();) {
        std::size_t end = list.find('\0', at);
        if (end == std::string::npos) end = list.size();
        if (end > at) names.push_back(list.substr(at, end - at));
        at = end + 1;
    }
    return std::nullopt;
}

Failure carry_attribute(int page, int file, const std::string& name, std::vector<std::string>& warnings) {
    std::optional<std::string> value;
    if (Failure failure = read_attribute(page, name, value)) return failure;
    if (!value) return std::nullopt;  // gone since it was listed
    if (::fsetxattr(file, name.c_str(), value->data(), value->size(), 0) == 0) return std::nullopt;
    int error = errno;
    if (std::optional<std::string> note = dropped_attribute_note(name, error_kind(error))) {
        warnings.push_back(std::move(*note));
        return std::nullopt;
    }
    return step_failed("cannot keep the extended attribute " + name, error);
}

// Copies the page's extended attributes; says whether it has an access ACL.
Failure carry_attributes(int page, int file, std::vector<std::string>& warnings, bool& has_acl) {
    std::vector<std::string> names;
    if (Failure failure = attribute_names(page, names)) return failure;
    for (const std::string& name : names) {
        if (name == acl_attribute) has_acl = true;
        if (!carried_as_attribute(name)) continue;
        if (Failure failure = carry_attribute(page, file, name, warnings)) return failure;
    }
    return std::nullopt;
}

// A new file takes the folder's default ACL, which is not the page's.
Failure drop_default_acl(int file) {
    if (::fremovexattr(file, acl_attribute) == 0 || errno == ENODATA || cannot_hold(errno)) return std::nullopt;
    int error = errno;
    std::optional<std::string> present;
    if (!read_attribute(file, acl_attribute, present) && !present) return std::nullopt;  // none to drop
    return step_failed("cannot remove the folder's default ACL", error);
}

// Gives the new file the page's access ACL, with the rights that the change
// of owner allows (see kept_acl). Returns the permission bits it shows.
Result<unsigned> carry_acl(int file, const struct stat& page_stat, const std::string& acl, OwnerChange change,
                           gid_t new_group) {
    std::optional<std::string> kept =
        kept_acl(acl, change, static_cast<unsigned>(page_stat.st_uid), static_cast<unsigned>(new_group));
    std::optional<unsigned> bits = kept ? acl_mode_bits(*kept) : std::nullopt;
    if (!bits) return std::string("cannot keep the ACL: the page's ACL is not one this tool knows");
    if (::fsetxattr(file, acl_attribute, kept->data(), kept->size(), 0) != 0) {
        return step_failed("cannot keep the ACL", errno);
    }
    return *bits;
}

#endif

Failure carry_mode(int file, unsigned mode, std::vector<std::string>& warnings) {
    if (::fchmod(file, static_cast<mode_t>(mode)) != 0) {
        int error = errno;
        struct stat now {};
        // A file system without permissions gives every file the same: the
        // new file then has what the page had, unless that is more.
        if (!cannot_hold(error) || ::fstat(file, &now) != 0 || (now.st_mode & 07777 & ~mode) != 0) {
            return step_failed("cannot set permissions", error);
        }
        return std::nullopt;
    }
    if (!(mode & 02000u)) return std::nullopt;
    // The system drops set-group-ID, without an error, for a runner outside
    // the file's group: that only takes a right away, but it is said.
    struct stat now {};
    if (::fstat(file, &now) != 0) return step_failed("cannot set permissions", errno);
    if (!(now.st_mode & 02000u)) warnings.push_back("set-group-ID could not be kept; dropped");
    return std::nullopt;
}

#if defined(__linux__) && defined(FS_IOC_GETFLAGS)

// Flags that say how a file is stored or handled, and that its owner may set.
constexpr int carried_flags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL |
                              FS_NOTAIL_FL | FS_NOCOW_FL | FS_NOCOMP_FL | FS_JOURNAL_DATA_FL;

bool flags_unsupported(int error) { return cannot_hold(error) || error == ENOTTY || error == EINVAL; }

Failure carry_inode_flags(int page, int file, const FolderTraits& folder, std::vector<std::string>& warnings) {
    int flags = 0, current = 0;
    if (::ioctl(page, FS_IOC_GETFLAGS, &flags) != 0) return std::nullopt;  // a file system without them
    if (!(flags & carried_flags) && !folder.passes_flags) return std::nullopt;  // nothing to give or take
    if (::ioctl(file, FS_IOC_GETFLAGS, &current) != 0) current = 0;
    auto steps = flag_steps(static_cast<unsigned>(flags), static_cast<unsigned>(current),
                            static_cast<unsigned>(carried_flags));
    for (unsigned step : steps) {
        int value = static_cast<int>(step);
        if (::ioctl(file, FS_IOC_SETFLAGS, &value) == 0) continue;
        if (flags_unsupported(errno)) {
            warnings.push_back("the file system cannot hold its inode flags; dropped");
            return std::nullopt;
        }
        return step_failed("cannot keep the inode flags", errno);
    }
    return std::nullopt;
}

#endif

#if defined(__linux__) && defined(FS_IOC_FSGETXATTR)

static_assert(xflag::extent_size == FS_XFLAG_EXTSIZE && xflag::no_defrag == FS_XFLAG_NODEFRAG &&
              xflag::file_stream == FS_XFLAG_FILESTREAM && xflag::cow_extent_size == FS_XFLAG_COWEXTSIZE);

// What a folder hands its new files: its project, and extent size hints.
constexpr unsigned inherited_xflags = FS_XFLAG_PROJINHERIT | FS_XFLAG_EXTSZINHERIT | FS_XFLAG_COWEXTSIZE;

StorageHints hints_of(const fsxattr& attributes) {
    return {attributes.fsx_xflags, attributes.fsx_extsize, attributes.fsx_cowextsize, attributes.fsx_projid};
}

// The project (for project quotas) and the allocation hints that XFS, ext4
// and others keep beside the flags above.
Failure carry_project(int page, int file, const FolderTraits& folder, std::vector<std::string>& warnings) {
    fsxattr wanted{}, current{};
    if (::ioctl(page, FS_IOC_FSGETXATTR, &wanted) != 0) return std::nullopt;
    bool nothing_to_carry = wanted.fsx_projid == 0 && !(wanted.fsx_xflags & xflag::carried);
    if (nothing_to_carry && !folder.passes_project) return std::nullopt;
    if (::ioctl(file, FS_IOC_FSGETXATTR, &current) != 0) return std::nullopt;
    // A folder that could not be asked (one only walked through) still
    // shows it: a new file has a project from nowhere else.
    std::optional<unsigned> forced = folder.forced_project;
    if (!forced && current.fsx_projid != 0) forced = current.fsx_projid;
    HintsPlan plan = kept_hints(hints_of(wanted), hints_of(current), forced);
    if (plan.warning) warnings.push_back(*plan.warning);
    if (plan.hints == hints_of(current)) return std::nullopt;
    fsxattr next = current;
    next.fsx_xflags = plan.hints.xflags;
    next.fsx_extsize = plan.hints.extent_size;
    next.fsx_cowextsize = plan.hints.cow_extent_size;
    next.fsx_projid = plan.hints.project;
    if (::ioctl(file, FS_IOC_FSSETXATTR, &next) == 0) return std::nullopt;
    if (flags_unsupported(errno) && next.fsx_projid == current.fsx_projid) {
        warnings.push_back("the file system cannot hold its allocation hints; dropped");
        return std::nullopt;
    }
    return step_failed("cannot keep the project and allocation hints", errno);
}

#endif

}  // namespace

FolderTraits folder_traits(int folder) {
    FolderTraits traits;
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
    int flags = 0;
    if (::ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0) {
        traits.passes_flags = (flags & carried_flags) != 0;
        traits.append_only = (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
    }
#endif
#if defined(__linux__) && defined(FS_IOC_FSGETXATTR)
    fsxattr attributes{};
    if (::ioctl(folder, FS_IOC_FSGETXATTR, &attributes) == 0) {
        traits.passes_project = attributes.fsx_projid != 0 || (attributes.fsx_xflags & inherited_xflags) != 0;
        if (attributes.fsx_xflags & FS_XFLAG_PROJINHERIT) traits.forced_project = attributes.fsx_projid;
    } else {
        traits.passes_project = errno == EBADF;  // a folder only walked through: not known
    }
#endif
#ifdef __linux__
    struct stat st {};
    if (::fstat(folder, &st) == 0) {
        traits.owner = static_cast<unsigned>(st.st_uid);
        if (::fgetxattr(folder, "system.posix_acl_default", nullptr, 0) >= 0) {
            traits.default_acl = true;
        } else if (errno == ENODATA || cannot_hold(errno)) {
            traits.default_acl = false;
        }
    }
#else
    traits.default_acl = false;  // no ACLs are carried here
#endif
#if !defined(__linux__)
    (void)folder;
    traits.passes_flags = false;
#endif
    return traits;
}

// Only root may give a file away; a member of the page's group may still
// give it that group. Whatever is not kept stays the runner's.
Result<Ownership> carry_owner(const struct stat& page, int file, struct stat& file_stat) {
    if (file_stat.st_uid != page.st_uid || file_stat.st_gid != page.st_gid) {
        if (::fchown(file, page.st_uid, page.st_gid) != 0 && file_stat.st_gid != page.st_gid &&
            ::fchown(file, static_cast<uid_t>(-1), page.st_gid) != 0) {
            // Neither could be kept: the fstat below says what the file has.
        }
        if (::fstat(file, &file_stat) != 0) return step_failed("cannot keep the owner", errno);
    }
    return Ownership{file_stat.st_uid == page.st_uid, file_stat.st_gid == page.st_gid};
}

Failure carry_flags(int page, int file, const FolderTraits& folder, bool ask_hints, std::vector<std::string>& warnings) {
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
    if (Failure failure = carry_inode_flags(page, file, folder, warnings)) return failure;
#endif
#if defined(__linux__) && defined(FS_IOC_FSGETXATTR)
    if (ask_hints) {
        if (Failure failure = carry_project(page, file, folder, warnings)) return failure;
    }
#endif
    (void)page, (void)file, (void)folder, (void)ask_hints, (void)warnings;
    return std::nullopt;
}

Failure carry_metadata(int page, const struct stat& page_stat, PagePlace place, int file,
                       const struct stat& file_stat, Ownership kept, bool drop_inherited,
                       std::vector<std::string>& warnings) {
    OwnerChange change{kept.owner_kept, kept.group_kept, 0, 0};
    if (!change.owner_kept) change.runner_had = runner_rights(place);
    unsigned mode = 0;
#ifdef __linux__
    // The ACL from the folder's default goes first: it takes room that the
    // page's own attributes may need where little is left for them (ext4
    // keeps them in the inode and one block). The file it leaves has at most
    // the owner's rights until its own are set.
    if (drop_inherited) {
        if (Failure failure = drop_default_acl(file)) return failure;
    }
    bool has_acl = false;
    if (Failure failure = carry_attributes(page, file, warnings, has_acl)) return failure;
    std::optional<std::string> acl;
    if (has_acl) {
        if (Failure failure = read_attribute(page, acl_attribute, acl)) return failure;
    }
    if (acl) {
        Result<unsigned> bits = carry_acl(file, page_stat, *acl, change, file_stat.st_gid);
        if (!bits) return bits.reason();
        mode = (kept_mode(page_stat.st_mode, change) & 07000u) | *bits;
        return carry_mode(file, mode, warnings);
    }
#else
    (void)page, (void)file_stat, (void)drop_inherited;
#endif
    change.new_group_had = page_stat.st_mode & 07;  // the new group was among "others"
    mode = kept_mode(page_stat.st_mode, change);
    return carry_mode(file, mode, warnings);
}

}  // namespace pagefix
