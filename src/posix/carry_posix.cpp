#include "carry_posix.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "carry_rules.h"
#include "fd_posix.h"

#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#endif

namespace pagefix {
namespace {

// The file system has no room for this kind of attribute at all.
bool cannot_hold(int error) { return error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS; }

// An ioctl that the file system does not offer, or a value it cannot hold,
// is as unsupported as the rest.
ErrorKind ioctl_error_kind(int error) {
    return error == ENOTTY || error == EINVAL ? ErrorKind::unsupported : error_kind(error);
}

// What the runner may do with the page: read, write, execute.
unsigned runner_rights(const CarriedPage& page) {
    unsigned rights = 0;
    for (auto [mode, bit] : {std::pair{R_OK, 4u}, {W_OK, 2u}, {X_OK, 1u}}) {
        if (::faccessat(page.folder, page.name.c_str(), mode, AT_EACCESS) == 0) rights |= bit;
    }
    return rights;
}

// Only root may give a file away; a member of the page's group may still
// give it that group. Whatever is not kept stays the runner's.
Failure carry_owner(const struct stat& page, int file, struct stat& file_stat) {
    if (file_stat.st_uid == page.st_uid && file_stat.st_gid == page.st_gid) return std::nullopt;
    if (::fchown(file, page.st_uid, page.st_gid) != 0 && file_stat.st_gid != page.st_gid &&
        ::fchown(file, static_cast<uid_t>(-1), page.st_gid) != 0) {
        // Neither could be kept: the fstat below says what the file has.
    }
    if (::fstat(file, &file_stat) != 0) return step_failed("cannot keep the owner", errno);
    return std::nullopt;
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

// A new file takes the folder's default ACL, which is not the page's.
Failure drop_default_acl(int file) {
    if (::fremovexattr(file, acl_attribute) == 0 || errno == ENODATA || cannot_hold(errno)) return std::nullopt;
    int error = errno;
    std::optional<std::string> present;
    if (!read_attribute(file, acl_attribute, present) && !present) return std::nullopt;  // none to drop
    return step_failed("cannot remove the folder's default ACL", error);
}

#endif

#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
static_assert(inode_flag::secure_deletion == FS_SECRM_FL && inode_flag::undelete == FS_UNRM_FL &&
              inode_flag::compressed == FS_COMPR_FL && inode_flag::synchronous == FS_SYNC_FL &&
              inode_flag::immutable == FS_IMMUTABLE_FL && inode_flag::append_only == FS_APPEND_FL &&
              inode_flag::no_dump == FS_NODUMP_FL && inode_flag::no_atime == FS_NOATIME_FL &&
              inode_flag::no_compression == FS_NOCOMP_FL && inode_flag::journal_data == FS_JOURNAL_DATA_FL &&
              inode_flag::no_tail == FS_NOTAIL_FL && inode_flag::no_cow == FS_NOCOW_FL);

std::optional<unsigned> inode_flags(int fd) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return std::nullopt;  // a file system without them
    return static_cast<unsigned>(flags);
}
#endif

#if defined(__linux__) && defined(FS_IOC_FSGETXATTR)
static_assert(xflag::extent_size == FS_XFLAG_EXTSIZE && xflag::no_defrag == FS_XFLAG_NODEFRAG &&
              xflag::file_stream == FS_XFLAG_FILESTREAM && xflag::cow_extent_size == FS_XFLAG_COWEXTSIZE);

// What a folder hands its new files: its project, and extent size hints.
constexpr unsigned inherited_xflags = FS_XFLAG_PROJINHERIT | FS_XFLAG_EXTSZINHERIT | FS_XFLAG_COWEXTSIZE;

// The project (for project quotas) and the allocation hints that XFS, ext4
// and others keep beside the flags above.
std::optional<StorageHints> storage_hints(int fd) {
    fsxattr attributes{};
    if (::ioctl(fd, FS_IOC_FSGETXATTR, &attributes) != 0) return std::nullopt;
    return StorageHints{attributes.fsx_xflags, attributes.fsx_extsize, attributes.fsx_cowextsize,
                        attributes.fsx_projid};
}
#endif

// What the plan needs of the page, asked once each: its flags and hints
// where the file system may keep them, its attributes' names, and its ACL
// only where that name is among them.
Failure page_facts(const CarriedPage& page, bool ask_hints, PageFacts& facts) {
    facts.mode = static_cast<unsigned>(page.st.st_mode) & 07777u;
    facts.owner = static_cast<unsigned>(page.st.st_uid);
    facts.group = static_cast<unsigned>(page.st.st_gid);
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
    facts.flags = inode_flags(page.fd);
#endif
#if defined(__linux__) && defined(FS_IOC_FSGETXATTR)
    if (ask_hints) facts.hints = storage_hints(page.fd);
#endif
#ifdef __linux__
    if (Failure failure = attribute_names(page.fd, facts.attributes)) return failure;
    const std::vector<std::string>& names = facts.attributes;
    if (std::find(names.begin(), names.end(), acl_attribute) != names.end()) {
        if (Failure failure = read_attribute(page.fd, acl_attribute, facts.acl)) return failure;
    }
#endif
    (void)ask_hints;
    return std::nullopt;
}

Failure carry_mode(int file, const CarryPlan& plan, std::vector<std::string>& warnings) {
    struct stat now {};
    if (::fchmod(file, static_cast<mode_t>(plan.mode)) != 0) {
        int error = errno;
        if (::fstat(file, &now) == 0 && refused_mode_passes(error_kind(error), plan.mode, static_cast<unsigned>(now.st_mode))) {
            return std::nullopt;
        }
        return step_failed("cannot set permissions", error);
    }
    if (!plan.ask_mode_after) return std::nullopt;
    if (::fstat(file, &now) != 0) return step_failed("cannot set permissions", errno);
    if (std::optional<std::string> note = dropped_mode_note(plan.mode, static_cast<unsigned>(now.st_mode))) {
        warnings.push_back(std::move(*note));
    }
    return std::nullopt;
}

}  // namespace

FolderTraits folder_traits(int folder) {
    FolderTraits traits;
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
    if (std::optional<unsigned> flags = inode_flags(folder)) {
        traits.passes_flags = (*flags & inode_flag::carried) != 0;
        traits.append_only = (*flags & (inode_flag::append_only | inode_flag::immutable)) != 0;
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
    (void)folder;
    traits.passes_flags = false;
#endif
    return traits;
}

Result<CarryPlan> carry_owner_and_plan(const CarriedPage& page, int file, struct stat& file_stat,
                                       const FolderTraits& folder, bool ask_hints, unsigned runner) {
    PageFacts facts;
    if (Failure failure = page_facts(page, ask_hints, facts)) return *failure;
    if (Failure failure = carry_owner(page.st, file, file_stat)) return *failure;
    NewFileFacts made;
    made.owner = static_cast<unsigned>(file_stat.st_uid);
    made.group = static_cast<unsigned>(file_stat.st_gid);
    made.runner = runner;
    CarryQuestions asked = carry_questions(facts, folder, made);
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
    if (asked.new_file_flags) made.flags = inode_flags(file);
#endif
#if defined(__linux__) && defined(FS_IOC_FSGETXATTR)
    if (asked.new_file_hints) made.hints = storage_hints(file);
#endif
    if (asked.runner_rights) facts.runner_rights = runner_rights(page);
    CarryPlan plan = plan_carry(facts, folder, made);
    if (plan.failure) return *plan.failure;
    return plan;
}

Failure carry_before_content(int file, const CarryPlan& plan, std::vector<std::string>& warnings) {
    warnings.insert(warnings.end(), plan.notes.begin(), plan.notes.end());
#if defined(__linux__) && defined(FS_IOC_SETFLAGS)
    for (unsigned step : plan.flag_steps) {
        int value = static_cast<int>(step);
        if (::ioctl(file, FS_IOC_SETFLAGS, &value) == 0) continue;
        int error = errno;
        std::optional<std::string> note = dropped_flags_note(ioctl_error_kind(error));
        if (!note) return step_failed("cannot keep the inode flags", error);
        warnings.push_back(std::move(*note));
        break;
    }
#endif
#if defined(__linux__) && defined(FS_IOC_FSSETXATTR)
    if (plan.hints) {
        fsxattr next{};
        next.fsx_xflags = plan.hints->xflags;
        next.fsx_extsize = plan.hints->extent_size;
        next.fsx_cowextsize = plan.hints->cow_extent_size;
        next.fsx_projid = plan.hints->project;
        if (::ioctl(file, FS_IOC_FSSETXATTR, &next) != 0) {
            int error = errno;
            std::optional<std::string> note = dropped_hints_note(ioctl_error_kind(error), plan.hints_move_project);
            if (!note) return step_failed("cannot keep the project and allocation hints", error);
            warnings.push_back(std::move(*note));
        }
    }
#endif
    (void)file;
    return std::nullopt;
}

Failure carry_after_content(int page, int file, const CarryPlan& plan, std::vector<std::string>& warnings) {
#ifdef __linux__
    // The ACL from the folder's default goes first: it takes room that the
    // page's own attributes may need where little is left for them (ext4
    // keeps them in the inode and one block). The file it leaves has at most
    // the owner's rights until its own are set.
    if (plan.drop_inherited_acl) {
        if (Failure failure = drop_default_acl(file)) return failure;
    }
    for (const std::string& name : plan.attributes) {
        if (Failure failure = carry_attribute(page, file, name, warnings)) return failure;
    }
    if (plan.acl && ::fsetxattr(file, acl_attribute, plan.acl->data(), plan.acl->size(), 0) != 0) {
        return step_failed("cannot keep the ACL", errno);
    }
#else
    (void)page;  // only Linux carries ACLs and attributes
#endif
    return carry_mode(file, plan, warnings);
}

}  // namespace pagefix
