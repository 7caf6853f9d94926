// The decisions of a run that need no system call: which names are pages,
// in which order they are handled, that a file is rewritten once per run,
// which rights a page's new file may have, whether a page is still the file
// that was read, and what the notes say. The
// platform files only list, stat, read, write and rename.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pagefix {

// What a folder entry is, in one vocabulary for both platforms. A listing
// that does not say (some file systems report no types) gives `unknown`,
// and the file itself is then asked.
enum class EntryKind { regular, directory, link, other, unknown };

// A file as the system knows it, whatever name leads to it: the device (or
// volume) and the file's number there.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    friend bool operator==(const FileId& a, const FileId& b) {
        return a.device == b.device && a.file == b.file;
    }
    friend bool operator!=(const FileId& a, const FileId& b) { return !(a == b); }
    friend bool operator<(const FileId& a, const FileId& b) {
        return a.device != b.device ? a.device < b.device : a.file < b.file;
    }
};

struct FileIdHash {
    std::size_t operator()(const FileId& id) const {
        return static_cast<std::size_t>(id.file * 0x9e3779b97f4a7c15ULL ^ id.device);
    }
};

// A moment as a file system or the system clock tells it.
struct FileTime {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    friend bool operator==(const FileTime& a, const FileTime& b) {
        return a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
    }
    friend bool operator<(const FileTime& a, const FileTime& b) {
        return a.seconds != b.seconds ? a.seconds < b.seconds : a.nanoseconds < b.nanoseconds;
    }
};

// What tells a file from a later one that was given the same number after
// it was deleted: its change time and size (as the run left the file, or as
// it is found), and the number of the inode's generation where the file
// system keeps one.
struct FileMark {
    bool known = false;  // false: the platform says nothing beyond the number
    FileTime changed;
    std::uint64_t size = 0;
    std::optional<std::uint64_t> generation;
    // For a file the run wrote, where its change time was not asked: the
    // clock after its last change. Its change time is `changed` (no later
    // than any time the file system gave it) or later, but not after this.
    // A later file of the same number can only have been made after the
    // run's file lost its name, that is after its last change.
    std::optional<FileTime> changed_by;
};

// Whether a file found now under the number of a file that this run wrote is
// still that file. Without marks, the number is all there is to go by.
bool same_written_file(const FileMark& written, const FileMark& found);

// The device of a file whose volume the system could not tell: Wine tells
// only the number of the file behind a standard stream that it made from a
// Unix descriptor.
constexpr std::uint64_t unknown_device = ~std::uint64_t(0);

// Whether a file is one that the run's own output (standard output or
// error) goes to. An output whose device is unknown matches by its number.
bool is_run_output(const std::vector<FileId>& outputs, FileId file);

// Where the platform's own search does not decide: a page is a name that
// ends in ".htm" in any letter case and does not begin with a dot (hidden
// files are not pages).
bool is_page_name(std::string_view name);

// The order in which pages are handled where the platform does not give
// one: byte order of the names, as strcmp sorts, so that every run says the
// same. Returns the positions of `names` in that order.
std::vector<std::size_t> page_order(const std::vector<std::string>& names);

// A file is rewritten once per run, however many names lead to it. The
// ledger knows the files this run wrote (the new content of a page, by the
// page it was written for) and the files whose replacement is still on its
// way (a batch not yet settled).
class RunLedger {
public:
    struct Written {
        std::string page;  // under whose name this run wrote the file
        FileMark mark;     // the file as the run left it
    };

    void staged(FileId old_file) { staged_.insert(old_file); }
    bool is_staged(FileId file) const { return staged_.count(file) != 0; }
    void settled() { staged_.clear(); }

    void wrote(FileId new_file, const FileMark& mark, std::string page) {
        written_[new_file] = {std::move(page), mark};
    }
    // What this run wrote under that number, or nullptr; whether it is still
    // the same file is for same_written_file to say.
    const Written* written(FileId file) const {
        auto it = written_.find(file);
        return it == written_.end() ? nullptr : &it->second;
    }

private:
    std::set<FileId> staged_;
    std::unordered_map<FileId, Written, FileIdHash> written_;
};

// Which pages lead to a file, by position in the run's order, so that the
// hard-link note asks only the names that led to the same file (a copy made
// with `cp -al` gives every page a second name).
class NameIndex {
public:
    explicit NameIndex(const std::vector<std::optional<FileId>>& names);
    // The positions after `index` whose name led to `file`, in order.
    std::vector<std::size_t> later(std::size_t index, FileId file) const;

private:
    std::unordered_map<FileId, std::vector<std::size_t>, FileIdHash> positions_;
};

// What the three classes of a file may do: owner, group and others, three
// bits each (read 4, write 2, execute 1).
struct ClassRights {
    unsigned owner = 0, group = 0, others = 0;
    friend bool operator==(const ClassRights& a, const ClassRights& b) {
        return a.owner == b.owner && a.group == b.group && a.others == b.others;
    }
};

// What a page's new file could keep of the page's owner and group, and what
// the people who land in its new classes could do with the page before.
struct OwnerChange {
    bool owner_kept = true;
    bool group_kept = true;
    unsigned runner_had = 0;     // the runner's rights over the page, when the owner changes
    unsigned new_group_had = 0;  // the new group's rights over the page, when the group changes
};

// The rights of a page's new file. Where the owner or the group cannot be
// kept, people move between classes: the runner becomes the owner, and the
// page's owner and the members of its group may now fall into the new group
// or into others. Each class gets no more than anyone who may land in it had
// before, so access only narrows: the owner gets the runner's own rights;
// the group what the new group had, capped by what the page's group (and,
// when it changes, owner) had; others what they had, capped likewise.
ClassRights kept_rights(ClassRights page, const OwnerChange& change);

// The permission bits of a page's new file: kept_rights for the three
// classes; set-user-ID only with the owner, set-group-ID only with the group.
unsigned kept_mode(unsigned page_mode, const OwnerChange& change);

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

// Whether a page's times could fail to show a change that someone makes
// after the page is read, so that the system must be asked to report one.
// A file system stamps changes with a clock that moves in steps: a timer
// tick, or its own granularity (whole seconds, or two on FAT, where the
// change time has no nanoseconds). A change within the step of the page's
// last change leaves size and times as they were; once that step has
// passed, any change shows. `now` is read before the page is asked; the
// change time is used because nobody can set it.
bool times_may_hide_a_change(FileTime changed, FileTime now);

// The note for a page whose file had several hard links: the rename gave
// the page's name (or, for a link, the name it leads to) a file of its own.
// `later_pages` of the other names are pages that this run comes to after
// this one; the rest keep the old content.
std::string hard_link_note(std::uint64_t links, std::size_t later_pages, bool through_link = false);

// Whether a name is one that a run gives its temporary files
// (".pagefix-" and twelve letters or digits, then ".tmp" or ".old"): what a
// run that was killed may leave behind.
bool is_temporary_name(std::string_view name);

// A line as a terminal should show it: control characters, which could
// forge lines, drive the terminal or reorder what it shows (the C0 and C1
// controls, DEL, and the bidirectional controls), become escapes, as `ls`
// shows such names; so do bytes that are not UTF-8. Everything else passes
// as it is, backslashes included: they are a Windows path's separators.
std::string escaped_for_terminal(std::string_view line);

// Whether the run's output written so far (`pending` bytes) goes out now:
// a line that is not buffered takes what is held with it, and buffered
// lines go out in pieces of `output_buffer_bytes` or more.
inline constexpr std::size_t output_buffer_bytes = 64 * 1024;
bool write_output_now(bool buffered, std::size_t pending);

}  // namespace pagefix
