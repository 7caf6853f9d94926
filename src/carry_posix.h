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
// so this comes before the content.
Failure carry_flags(int page, int file, std::vector<std::string>& warnings);

// Owner and group where the process may set them, then the extended
// attributes and the ACL, then the permission bits. Where the owner or
// group cannot be kept, rights only narrow (see kept_mode). A page whose
// attributes or rights cannot be carried over fails; attributes that the
// file system cannot hold at all are dropped with a warning.
Failure carry_metadata(int page, const struct stat& page_stat, int file, std::vector<std::string>& warnings);

}  // namespace pagefix
