#include "carry_posix.h"

#include <unistd.h>

#include <optional>
#include <string_view>

#include "fd_posix.h"
#include "page_rules.h"
#include "posix_acl.h"

#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#endif

namespace pagefix {
namespace {

// The file system has no room for this kind of attribute at all.
bool cannot_hold(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

struct Ownership {
    bool owner_kept = false;
    bool group_kept = false;
};

// Only root may give a file away; a member of the page's group may still
// give it that group. Whatever is not kept stays the runner's. `file_stat`
// is the new file as it was created, and as it is afterwards.
Result<Ownership> carry_owner(const struct stat& page, int file, struct stat& file_stat) {
    if (file_stat.st_uid != page.st_uid || file_stat.st_gid != page.st_gid) {
        if (::fchown(file, page.st_uid, page.st_gid) != 0 && file_stat.st_gid != page.st_gid) {
            ::fchown(file, static_cast<uid_t>(-1), page.st_gid);
        }
        if (::fstat(file, &file_stat) != 0) return step_failed("cannot keep the owner", errno);
    }
    return Ownership{file_stat.st_uid == page.st_uid, file_stat.st_gid == page.st_gid};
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

// Attributes that are not the page's to pass on: the ACL goes its own way,
// and IMA/EVM values are the kernel's measure of the old bytes, wrong for
// the new ones (the kernel makes its own for the new file).
bool carried_as_attribute(std::string_view name) {
    return name != acl_attribute && name != "system.posix_acl_default" && name != "security.ima" &&
           name != "security.evm";
}

Failure carry_attribute(int page, int file, const std::string& name, std::vector<std::string>& warnings) {
    std::optional<std::string> value;
    if (Failure failure = read_attribute(page, name, value)) return failure;
    if (!value) return std::nullopt;  // gone since it was listed
    if (::fsetxattr(file, name.c_str(), value->data(), value->size(), 0) == 0) return std::nullopt;
    if (cannot_hold(errno)) {
        warnings.push_back("the file system cannot hold the extended attribute " + name + "; dropped");
        return std::nullopt;
    }
    if (name == "security.capability" && errno == EPERM) {
        // Dropping a file capability only takes a right away.
        warnings.push_back("its file capabilities (security.capability) could not be kept; dropped");
        return std::nullopt;
    }
    return step_failed("cannot keep the extended attribute " + name, errno);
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

// Gives the new file exactly the page's access ACL, or none: a new file
// takes the folder's default ACL, which is not the page's. Returns the
// permission bits that the ACL shows, when the page has one.
Failure carry_acl(int page, int file, bool has_acl, bool group_kept, std::optional<unsigned>& acl_bits) {
    std::optional<std::string> acl;
    if (has_acl) {
        if (Failure failure = read_attribute(page, acl_attribute, acl)) return failure;
    }
    if (!acl) {
        if (::fremovexattr(file, acl_attribute) != 0 && errno != ENODATA && !cannot_hold(errno)) {
            return step_failed("cannot remove the folder's default ACL", errno);
        }
        return std::nullopt;
    }
    std::optional<std::string> kept = group_kept ? acl : acl_with_group_as_others(*acl);
    acl_bits = kept ? acl_mode_bits(*kept) : std::nullopt;
    if (!acl_bits) return std::string("cannot keep the ACL: the page's ACL is not one this tool knows");
    if (::fsetxattr(file, acl_attribute, kept->data(), kept->size(), 0) != 0) {
        return step_failed("cannot keep the ACL", errno);
    }
    return std::nullopt;
}

#else

// Without Linux's extended attributes there is nothing more to carry here.
Failure carry_attributes(int, int, std::vector<std::string>&, bool&) { return std::nullopt; }
Failure carry_acl(int, int, bool, bool, std::optional<unsigned>&) { return std::nullopt; }

#endif

Failure carry_mode(const struct stat& page, int file, Ownership kept, std::optional<unsigned> acl_bits,
                   std::vector<std::string>& warnings) {
    unsigned mode = kept_mode(page.st_mode, kept.owner_kept, kept.group_kept);
    if (acl_bits) mode = (mode & 07000u) | *acl_bits;
    if (::fchmod(file, static_cast<mode_t>(mode)) != 0) return step_failed("cannot set permissions", errno);
    if (!(mode & 02000u)) return std::nullopt;
    // The system drops set-group-ID, without an error, for a runner outside
    // the file's group: that only takes a right away, but it is said.
    struct stat now {};
    if (::fstat(file, &now) != 0) return step_failed("cannot set permissions", errno);
    if (!(now.st_mode & 02000u)) warnings.push_back("set-group-ID could not be kept; dropped");
    return std::nullopt;
}

}  // namespace

Failure carry_flags(int page, int file, bool folder_passes_flags, std::vector<std::string>& warnings) {
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
    constexpr int carried = FS_NODUMP_FL | FS_NOATIME_FL | FS_NOCOW_FL | FS_COMPR_FL | FS_NOCOMP_FL | FS_SYNC_FL;
    int flags = 0, current = 0;
    if (::ioctl(page, FS_IOC_GETFLAGS, &flags) != 0) return std::nullopt;  // a file system without them
    if (!(flags & carried) && !folder_passes_flags) return std::nullopt;  // nothing to give or take
    if (::ioctl(file, FS_IOC_GETFLAGS, &current) != 0) current = 0;
    int wanted = (current & ~carried) | (flags & carried);
    if (wanted == current) return std::nullopt;
    if (::ioctl(file, FS_IOC_SETFLAGS, &wanted) != 0) {
        if (cannot_hold(errno) || errno == ENOTTY || errno == EINVAL) {
            warnings.push_back("the file system cannot hold its inode flags; dropped");
            return std::nullopt;
        }
        return step_failed("cannot keep the inode flags", errno);
    }
#else
    (void)page, (void)file, (void)folder_passes_flags, (void)warnings;
#endif
    return std::nullopt;
}

bool passes_flags(int folder) {
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
    constexpr int inherited = FS_NODUMP_FL | FS_NOATIME_FL | FS_NOCOW_FL | FS_COMPR_FL | FS_NOCOMP_FL | FS_SYNC_FL;
    int flags = 0;
    return ::ioctl(folder, FS_IOC_GETFLAGS, &flags) != 0 || (flags & inherited) != 0;
#else
    (void)folder;
    return false;
#endif
}

Failure carry_metadata(int page, const struct stat& page_stat, int file, struct stat& file_stat,
                       std::vector<std::string>& warnings) {
    Result<Ownership> kept = carry_owner(page_stat, file, file_stat);
    if (!kept) return kept.reason();
    // After the owner: a change of owner clears file capabilities.
    bool has_acl = false;
    if (Failure failure = carry_attributes(page, file, warnings, has_acl)) return failure;
    std::optional<unsigned> acl_bits;
    if (Failure failure = carry_acl(page, file, has_acl, kept->group_kept, acl_bits)) return failure;
    return carry_mode(page_stat, file, *kept, acl_bits, warnings);
}

}  // namespace pagefix
