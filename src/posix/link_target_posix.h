// Where a page that is a symbolic link leads, and where a folder named on
// the command line is, found one step at a time.
#pragma once

#include <sys/types.h>

#include <string>

#include "command_line.h"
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

// A folder named on the command line: what is there, and the folder itself
// where it is one.
struct FoundFolder {
    NameAnswer answer;
    Fd folder;
};

// Walks `path` to what it names, from the root for an absolute path and
// from the current folder otherwise, by the same steps and link rule as a
// page's link: a planted link must not choose the folder the run works in
// either. A link refused on the way is `unknown`, with the refusal.
FoundFolder find_folder(const std::string& path, uid_t runner);

}  // namespace pagefix
