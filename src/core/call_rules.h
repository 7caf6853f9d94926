// Which calls a page needs, from what its folder and its file system are.
// What belongs to a folder or a file system is asked once for all its pages;
// a page pays only for what it may carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace pagefix {

// File system types as statfs names them, for the rules below.
namespace fs_magic {
inline constexpr std::uint64_t tmpfs = 0x01021994;
inline constexpr std::uint64_t ramfs = 0x858458f6;
inline constexpr std::uint64_t btrfs = 0x9123683e;
inline constexpr std::uint64_t ext4 = 0xef53;  // ext2 and ext3 too
inline constexpr std::uint64_t xfs = 0x58465342;
inline constexpr std::uint64_t f2fs = 0xf2f52010;
}  // namespace fs_magic

// What a file system is, as far as a page's calls go.
struct FileSystemFacts {
    bool in_memory = false;    // its files never wait for a disk
    bool keeps_hints = true;   // it may hold projects and allocation hints
    bool our_clock = false;    // it stamps its files' times with this system's clock
};

// From the file system's type; an unknown type is taken to keep everything.
// tmpfs and btrfs keep inode flags but refuse the extended ones (projects,
// extent size hints), and ramfs keeps neither. Local file systems stamp
// times with this system's clock; a network one may use its server's.
FileSystemFacts file_system_facts(std::uint64_t type);

// Whether one flush of the whole file system (syncfs) writes out every dirty
// file's data and inode and then flushes the device, with a later rename
// reaching the disk after it: journaled, copy-on-write and in-memory file
// systems. Network and FUSE file systems are not among them: their syncfs
// need not reach the server's disk.
bool whole_flush_covers(std::uint64_t type);

// Whether the file system may be one without a journal (ext2, or ext4 made
// without one), which the type alone does not tell.
bool may_lack_journal(std::uint64_t type);

// Whether such a file system has no journal, from what it says of its
// journal (ext4: the first line of /sys/fs/ext4/DEVICE/journal_task,
// "<none>" without one). No answer counts as none: taking a journaled file
// system for one without costs an unlink per page, a flush of the folder
// per batch and a second flush of the file system; the other mistake could
// cost pages.
bool lacks_journal(std::optional<std::string_view> journal_task);

// Whether a file's generation (FS_IOC_GETVERSION) is worth asking: until the
// file system has said that it keeps none.
enum class Generations { unknown, kept, none };
bool ask_generation(Generations known);
// What one answer says of the file system: an error of the kind that means
// "not here" settles it for good, any other leaves it unknown.
Generations learned_generations(Generations before, bool answered, bool not_offered);

// Whether the first read of a page tries the cache alone, to learn whether
// pages have to wait for the disk: not where they never do, nor once one
// has, nor where the file system does not offer such reads.
bool probe_cache(bool in_memory, bool a_read_waited, bool probe_refused);

// Whether one flush of the whole file system serves a batch better than a
// flush of each of its files: not where others have much unwritten data
// that it would wait for too (`others_dirty`, asked only where it matters),
// but always on a file system in memory, whose flush waits for nothing.
inline constexpr unsigned long long others_dirty_limit = 128ull << 20;
template <typename OthersDirty>
bool whole_flush_pays(bool in_memory, OthersDirty others_dirty) {
    return in_memory || others_dirty() <= others_dirty_limit;
}

// Whether a batch of `files` new files is worth one flush of the whole file
// system at all: not a batch of one, which costs one flush either way, and
// whose own flush says exactly what failed.
bool whole_flush_considered(std::size_t files);

// Whether a page's new content (`bytes` of it) starts on its way to the disk
// as soon as it is written, while the next pages are handled: a large
// page's, which leaves the batch's flush less to wait for. Small pages are
// left to the flush, which writes them out together. It is only a start:
// what makes it durable is the flush.
inline constexpr std::size_t early_writeback_bytes = std::size_t(64) << 10;
bool start_writeback_early(std::size_t bytes);

// Whether a new file's ACL is to be removed before the page's own is given:
// a new file takes the folder's default ACL, if it has one. Where the folder
// could not be asked, or where its owner is someone other than root, the
// runner and the page's owner (who could give it one at any moment, to have
// a way into a page they may not read), the removal is always tried.
bool drop_inherited_acl(std::optional<bool> folder_has_default, unsigned folder_owner, unsigned page_owner,
                        unsigned runner);

// Descriptors, all of them the caller's, as runs of neighbouring numbers
// (first, last), in order: one call closes each run, and closes nothing
// else, since every number in it is one of them.
std::vector<std::pair<int, int>> neighbour_runs(std::vector<int> fds);

}  // namespace pagefix
