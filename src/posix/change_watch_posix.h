// Changes by others to the pages of a batch, between their read and their
// replacement, where the file times alone could miss one (Linux: inotify).
#pragma once

#include <set>

#include "fd_posix.h"
#include "open_page_posix.h"
#include "report.h"

namespace pagefix {

// The change watches of one batch's pages. They all end with the batch.
class ChangeWatch {
public:
    // Where the times could hide a change (the page changed a moment ago,
    // within the step of the file system's clock), the kernel is asked to
    // tell of any change instead. The file is asked again once the watch is
    // in place, so nothing falls between. Without the watch a change by
    // someone else could go unseen, so a page that cannot be watched is left
    // as it is. Sets `state.watch` and brings `state.st` up to date.
    Failure watch(PageState& state);

    // Why the page must be left as it is, if its watch (`watch`, or -1 for
    // an unwatched page) saw a change; when the kernel's queue overflowed,
    // any watched page may have changed.
    Failure changed_since_read(int watch);

    // Ends every watch of the batch.
    void end_batch();

private:
    Fd watcher_;              // the batch's change watches, where times are coarse
    std::set<int> changed_;   // watches that saw a change
    bool overflowed_ = false; // more changes came than the kernel could queue
};

}  // namespace pagefix
