// Whether a page is still the file that was read, and when its times alone
// could fail to show that someone changed it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error_kind.h"
#include "file_identity.h"

namespace pagefix {

// What tells a file apart from what it was a moment ago: which file it is,
// and the facts that any change to it moves.
struct FileState {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    std::uint64_t size = 0;
    std::uint64_t links = 0;
    unsigned mode = 0;
    std::uint64_t owner = 0;
    std::uint64_t group = 0;
    FileTime modified;
    FileTime changed;
};

// Whether a file is still what it was: the same file, with the same size,
// mode, owner, group and links, and the same modification and change times
// (any write, chmod, chown, link or attribute change moves the change time,
// where the file system's times are fine enough to show it).
bool same_state(const FileState& a, const FileState& b);

// What Windows tells of an open file (BY_HANDLE_FILE_INFORMATION and
// FILE_BASIC_INFO), as plain numbers; times in 100 ns since 1601.
struct WindowsFileFacts {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    std::uint64_t size = 0;
    std::uint64_t links = 0;
    unsigned attributes = 0;
    std::int64_t last_write = 0;
    std::int64_t change = 0;
};

// A Windows file's state, to tell a change by: its identity, size, links,
// attributes (in the mode's place: Windows keeps no owner bits) and content
// time, and its change time, which moves with any change of attributes,
// rights, names or streams too, where the content time does not.
FileState windows_file_state(const WindowsFileFacts& facts);

// Whether a page's times could fail to show a change that someone makes
// after the page is read, so that the system must be asked to report one.
// A file system stamps changes with a clock that moves in steps: a timer
// tick, or its own granularity (whole seconds, or two on FAT, where the
// change time has no nanoseconds). A change within the step of the page's
// last change leaves size and times as they were; once that step has
// passed, any change shows. `now` is read before the page is asked; the
// change time is used because nobody can set it.
bool times_may_hide_a_change(FileTime changed, FileTime now);

// Where the times could hide a change, the system is asked to report one: a
// page that cannot be watched is left as it is, since a change by someone
// else could go unseen. Why, from the watch's error (`no_room`: the user's
// limit of watches is reached); `by_name` where /proc was not mounted and
// the page's name was watched instead.
std::string unwatchable(ErrorKind error, std::string_view system_reason, bool by_name);

// Why, where /proc is not mounted and the path of the page's folder
// (`folder`, as failures name it) no longer leads to the page.
std::string unwatchable_path_moved(std::string_view folder);

// What is said of a page that someone else changed after it was read.
inline constexpr const char* changed_while_rewritten = "changed while being rewritten; left as it is";

// A read lease on a page (Linux) is refused while another program has the
// page open for writing, and broken when one opens it for writing (or
// truncates it) later, which the run is told at once: what that program
// writes after the page is replaced would go to the replaced file, lost.
// A lease is the page owner's, or a privileged runner's: where one was
// refused for want of that (`refused_to_runner`), pages that are not the
// runner's are not asked again.
bool ask_for_lease(bool runners_page, bool refused_to_runner);

// What is said of a page whose lease was refused: where another program
// has it open for writing (`in_use`), the page is left as it is; for any
// other refusal (not the owner, a file system without leases) nothing can
// be told, and the page goes on as it would without a lease.
std::optional<std::string> lease_refused(ErrorKind error);
inline constexpr const char* open_for_writing = "open for writing by another program; left as it is";

// Why a watched page is left as it is when its batch commits: its watch saw
// a change, or more changes came than the system could queue, so any watched
// page may have changed. Nothing where neither happened.
std::optional<std::string> changed_after_read(bool watch_saw_change, bool changes_overflowed);

}  // namespace pagefix
