// What a stat says of a file, in the core's terms: its identity, its times
// and its state; and what tells an open file from a later one of the same
// number.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <optional>

#include "call_rules.h"
#include "change_rules.h"
#include "file_identity.h"

namespace pagefix {

#ifdef __APPLE__
inline const timespec& mtime_of(const struct stat& st) { return st.st_mtimespec; }
inline const timespec& ctime_of(const struct stat& st) { return st.st_ctimespec; }
#else
inline const timespec& mtime_of(const struct stat& st) { return st.st_mtim; }
inline const timespec& ctime_of(const struct stat& st) { return st.st_ctim; }
#endif

inline FileTime file_time(const timespec& t) { return {static_cast<std::int64_t>(t.tv_sec), t.tv_nsec}; }

inline FileId file_id(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

inline FileState file_state(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_nlink),
            static_cast<unsigned>(st.st_mode),      static_cast<std::uint64_t>(st.st_uid),
            static_cast<std::uint64_t>(st.st_gid),  file_time(mtime_of(st)),
            file_time(ctime_of(st))};
}

// The generation of the open file `fd`, where its file system keeps one;
// `known` learns whether it does.
std::optional<std::uint64_t> generation_of(int fd, Generations* known);

// What tells the open file `fd` from a later file of the same number.
FileMark file_mark(int fd, const struct stat& st, Generations* known);
// The same, with its generation asked already.
FileMark file_mark(const struct stat& st, std::optional<std::uint64_t> generation);

// The clock that file systems stamp changes with, read before a page is
// asked: a change after that can only carry this time or a later one.
FileTime clock_now();

// The clock at its finest: no change stamped before this reading is later.
FileTime fine_clock_now();

}  // namespace pagefix
