// Giving a page's new file everything the page carries besides its bytes:
// owner, group, permission bits, ACL, extended attributes, inode flags and
// project. What it is given is the core's plan (carry_plan.h); here the
// facts are gathered, each once, and the plan is applied in the order its
// steps need.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "carry_plan.h"
#include "report.h"

namespace pagefix {

// What the folder `folder` does to the files made in it.
FolderTraits folder_traits(int folder);

// The page whose new file is being made.
struct CarriedPage {
    int fd;                  // open for reading
    const struct stat& st;   // as it was opened
    int folder;              // where it lives, for asking what the runner may do with it
    const std::string& name;
};

// Gathers the page's facts, gives the new, still empty file the page's owner
// and group where the process may (first: see carry_plan.h), asks what the
// new file then has, and returns the plan for the rest. A page whose ACL
// cannot be carried fails here, before its content is written. `file_stat`
// is the new file as created; it is brought up to date. Without `ask_hints`
// (a file system that keeps no projects or hints) they are not asked.
Result<CarryPlan> carry_owner_and_plan(const CarriedPage& page, int file, struct stat& file_stat,
                                       const FolderTraits& folder, bool ask_hints, unsigned runner);

// The plan's notes, then its inode flags, project and allocation hints: some
// take effect only on an empty file, so this comes before the content.
Failure carry_before_content(int file, const CarryPlan& plan, std::vector<std::string>& warnings);

// The rest, once the content is written: the folder's inherited ACL dropped,
// the page's extended attributes (read from `page`), its ACL, and last the
// permission bits.
Failure carry_after_content(int page, int file, const CarryPlan& plan, std::vector<std::string>& warnings);

}  // namespace pagefix
