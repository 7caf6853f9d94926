// Where a page that is a symbolic link leads, found one step at a time.
#pragma once

#include <sys/types.h>

#include <string>

#include "fd_posix.h"
#include "report.h"

namespace pagefix {

struct LinkTarget {
    Fd folder;          // the folder that holds the file
    std::string path;   // that folder's absolute path, for messages
    std::string name;   // the file's name there
};

// Follows the link `name` of the folder `folder` (whose absolute path is
// `folder_path`) to the file it finally leads to. Every link on the way,
// the page itself included, is followed only when it belongs to the runner
// (`runner`) or to the owner of the folder that holds it: the rule Linux
// applies in sticky world-writable folders, applied in every folder, so
// that a link planted by someone else cannot lead the run to a file of its
// choosing. The target itself is not opened.
Result<LinkTarget> follow_link(int folder, const std::string& folder_path, const std::string& name,
                               uid_t runner);

}  // namespace pagefix
