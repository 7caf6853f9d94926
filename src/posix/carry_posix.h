// Giving a page's new file everything the page carries besides its bytes:
// owner, group, permission bits, ACL, extended attributes, inode flags and
// project.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "report.h"

namespace pagefix {

// Whether the new file could keep the page's owner and group.
struct Ownership {
    bool owner_kept = false;
    bool group_kept = false;
};

// What a folder does to the files made in it.
struct FolderTraits {
    bool passes_flags = true;    // new files may start with inode flags of their own
    bool passes_project = true;  // new files may start with a project or allocation hints
    bool append_only = false;  // names may be added but never removed or replaced
    std::optional<unsigned> forced_project;  // the project it gives every file in it, if any
    std::optional<bool> default_acl;  // whether it gives new files an ACL; unknown where it could not be asked
    unsigned owner = 0;               // who may give it one
};

FolderTraits folder_traits(int folder);

// Gives the new, still empty file the page's owner and group where the
// process may: first, so that nothing set later is undone by the change of
// owner, and so that what follows knows which rights may stay. `file_stat`
// is the new file as created; it is brought up to date.
Result<Ownership> carry_owner(const struct stat& page, int file, struct stat& file_stat);

// Inode flags that say how a file is stored (no-dump, no-atime, no-COW,
// compression, secure deletion, synchronous writes, ...) and, where the file
// system keeps them, its project and allocation hints. Some take effect only
// on an empty file, so this comes before the content. Flags a new file took
// from its folder are set to the page's (see flag_steps), and so are its
// hints; its project is the page's, unless the folder gives its files one
// (see kept_hints).
// Without `ask_hints` (a file system that keeps no projects or hints) only
// the flags are carried.
Failure carry_flags(int page, int file, const FolderTraits& folder, bool ask_hints, std::vector<std::string>& warnings);

// Where the page lives, for asking what the runner may do with it.
struct PagePlace {
    int folder;
    const std::string& name;
};

// The extended attributes and the ACL, then the permission bits. Where the
// owner or group could not be kept, rights only narrow (see kept_rights). A
// page whose attributes or rights cannot be carried over fails; attributes
// that the file system cannot hold at all are dropped with a warning. The
// ACL that the new file took from its folder is removed first where
// `drop_inherited` (see drop_inherited_acl).
Failure carry_metadata(int page, const struct stat& page_stat, PagePlace place, int file,
                       const struct stat& file_stat, Ownership kept, bool drop_inherited,
                       std::vector<std::string>& warnings);

}  // namespace pagefix
