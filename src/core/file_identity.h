// What the run knows a file by, in one vocabulary for both platforms: what
// a folder entry is, which file a name leads to, its times, and what tells
// it from a later file given the same number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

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

}  // namespace pagefix
