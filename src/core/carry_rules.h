// What a page's new file carries of the page: its extended attributes, its
// inode flags and, where the file system keeps them, its project and
// allocation hints. A new file starts with what its folder hands it; these
// rules say how to turn that into the page's own, and what is said where
// that cannot be: each refusal met on the way either drops what was refused
// with a note or fails the page (carry_plan puts these rules together).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error_kind.h"

namespace pagefix {

// Whether an extended attribute of a page is copied to its new file as it
// is. Not the ACLs, which go their own way (the access ACL with the rights
// that kept_acl allows; a file has no default ACL), nor the IMA and EVM
// values, which are the kernel's measure of the old bytes and wrong for the
// new ones (the kernel makes its own for the new file where its policy asks
// for them).
//
// This list is ours rather than libattr's (attr_copy_fd and
// /etc/xattr.conf, what `cp --preserve=xattr` goes by): that one copies
// security.ima, leaves the ACLs to a switch where a page's must be narrowed,
// carries on past every error where each refusal here either drops the
// attribute with a note or fails the page, and would make what a page keeps
// depend on a file each machine may edit.
bool carried_as_attribute(std::string_view name);

// The note for an extended attribute that the new file was refused, where it
// is dropped and the page still replaced: the file system cannot hold it, or
// it is a file capability that only a privilege the runner lacks may set
// (dropping one only takes a right away). Nothing where the page fails.
std::optional<std::string> dropped_attribute_note(std::string_view name, ErrorKind error);

// The note for inode flags that the new file was refused, where they are
// dropped: the file system cannot hold them. Nothing where the page fails.
std::optional<std::string> dropped_flags_note(ErrorKind error);

// The same for its project and allocation hints: the hints alone may be
// dropped, not a project (`moves_project`: the new file was to get another
// than it has), since a file left in another project counts against another
// quota.
std::optional<std::string> dropped_hints_note(ErrorKind error, bool moves_project);

// Whether a refusal to give the new file its mode (`wanted`) still lets the
// page be replaced: on a file system without permissions of its own, which
// gives every file the same (`now`), unless that is more than the page may
// have.
bool refused_mode_passes(ErrorKind error, unsigned wanted, unsigned now);

// The note where the new file was given its mode and has less (`now`): the
// system drops set-group-ID without an error for a runner outside the file's
// group. That only takes a right away, but it is said.
std::optional<std::string> dropped_mode_note(unsigned wanted, unsigned now);

// Windows' file attribute bits (FILE_ATTRIBUTE_*) that these rules use.
namespace win_attribute {
inline constexpr unsigned hidden = 0x2;
inline constexpr unsigned system = 0x4;
inline constexpr unsigned archive = 0x20;
inline constexpr unsigned temporary = 0x100;
inline constexpr unsigned compressed = 0x800;
inline constexpr unsigned not_content_indexed = 0x2000;
inline constexpr unsigned encrypted = 0x4000;
inline constexpr unsigned no_scrub_data = 0x20000;
inline constexpr unsigned pinned = 0x80000;    // kept on this device (OneDrive)
inline constexpr unsigned unpinned = 0x100000;
// What says how a file is to be treated, which a page's new file keeps.
// Read-only pages are refused; compression and encryption are kept before
// the content is written.
inline constexpr unsigned carried = hidden | system | temporary | not_content_indexed | no_scrub_data | pinned |
                                    unpinned;
}  // namespace win_attribute

// The attributes that a page's new file is created with on Windows: hidden
// (a leading dot hides nothing there), and encrypted when the page is, since
// the content must never stand unencrypted on disk.
unsigned new_file_attributes(unsigned page);

// The attributes that a page's new file is given once it has everything
// else: the page's among win_attribute::carried, and archive, as any file
// just written has.
unsigned kept_attributes(unsigned page);

// The inode flag words to set on a new file, in order, to take it from the
// flags it started with (`new_file`) to the page's among `carried`; none
// where it has them already. Flags that the page lacks are cleared first, in
// a step of their own: a file system may refuse a flag beside one it cannot
// stand with (btrfs: compression with no copy-on-write), so whatever the
// folder gave must be gone before the page's own are set.
std::vector<unsigned> flag_steps(unsigned page, unsigned new_file, unsigned carried);

// The bits of the extended flags word (FS_IOC_FSGETXATTR) that these rules use.
namespace xflag {
inline constexpr unsigned extent_size = 0x800;
inline constexpr unsigned no_defrag = 0x2000;
inline constexpr unsigned file_stream = 0x4000;
inline constexpr unsigned cow_extent_size = 0x10000;
// What a file keeps of its own: its allocation hints.
inline constexpr unsigned carried = extent_size | no_defrag | file_stream | cow_extent_size;
}  // namespace xflag

// A file's project (for project quotas) and allocation hints.
struct StorageHints {
    unsigned xflags = 0;
    unsigned extent_size = 0;      // in bytes; only with xflag::extent_size
    unsigned cow_extent_size = 0;  // in bytes; only with xflag::cow_extent_size
    unsigned project = 0;
    friend bool operator==(const StorageHints& a, const StorageHints& b) {
        return a.xflags == b.xflags && a.extent_size == b.extent_size && a.cow_extent_size == b.cow_extent_size &&
               a.project == b.project;
    }
    friend bool operator!=(const StorageHints& a, const StorageHints& b) { return !(a == b); }
};

struct HintsPlan {
    StorageHints hints;                  // what the new file is to have
    std::optional<std::string> warning;  // what the page could not keep, said as a note
};

// The hints of a page's new file, from those of the page and of the new file
// as it was made. The allocation hints are the page's, with no size left
// over from the folder where the page has no such hint (the file system
// refuses a size without its flag). So is the project, unless the folder
// gives every file in it its own (`folder_project`, for a folder with the
// project-inherit flag): the file system refuses to let a file of another
// project in, and the page would take the folder's project on any rewrite,
// so the new file keeps the folder's, and a page of another project is
// told so.
HintsPlan kept_hints(const StorageHints& page, const StorageHints& new_file, std::optional<unsigned> folder_project);

}  // namespace pagefix
