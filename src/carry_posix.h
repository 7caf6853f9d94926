// Giving a page's new file everything the page carries besides its bytes:
// owner, group, permission bits, ACL, extended attributes and inode flags.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "report.h"

namespace pagefix {

// Inode flags that say how a file is stored (no-dump, no-atime, no-COW,
// compression, synchronous writes). Some take effect only on an empty file,
// so this comes before the content. A new file takes such flags from its
// folder where `folder_passes_flags`; they are then set to the page's.
Failure carry_flags(int page, int file, bool folder_passes_flags, std::vector<std::string>& warnings);

// Whether new files in the folder may start with flags of their own.
bool passes_flags(int folder);

// Owner and group where the process may set them, then the extended
// attributes and the ACL, then the permission bits. Where the owner or
// group cannot be kept, rights only narrow (see kept_mode). A page whose
// attributes or rights cannot be carried over fails; attributes that the
// file system cannot hold at all are dropped with a warning. `file_stat` is
// the new file as created; it is brought up to date where it changed.
Failure carry_metadata(int page, const struct stat& page_stat, int file, struct stat& file_stat,
                       std::vector<std::string>& warnings);

}  // namespace pagefix
