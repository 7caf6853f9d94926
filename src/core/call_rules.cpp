/*
 * Maps a file system's type number and a few probe answers to flush and ACL decisions, with no
 * system calls of its own. Each function takes plain values and returns a choice.
 */
#include "call_rules.h"

#include <algorithm>

namespace pagefix {

FileSystemFacts file_system_facts(std::uint64_t type) {
    switch (type) {
        case fs_magic::tmpfs:
        case fs_magic::ramfs:
            return {true, false, true};
        case fs_magic::btrfs:
            return {false, false, true};
        case fs_magic::ext4:
        case fs_magic::xfs:
        case fs_magic::f2fs:
            return {false, true, true};
        default:
            // Any type not listed gets this default triple.
            return {false, true, false};
    }
}

bool whole_flush_covers(std::uint64_t type) {
    switch (type) {
        case fs_magic::ext4:
        case fs_magic::xfs:
        case fs_magic::btrfs:
        case fs_magic::tmpfs:
            return true;
        default:
            return false;
    }
}

bool may_lack_journal(std::uint64_t type) { return type == fs_magic::ext4; }

bool lacks_journal(std::optional<std::string_view> journal_task) {
    return !journal_task || journal_task->substr(0, 6) == "<none>";
}

bool ask_generation(Generations known) { return known != Generations::none; }

Generations learned_generations(Generations before, bool answered, bool not_offered) {
    if (answered) return Generations::kept;
    // Once an answer has shown generations are kept, a later refusal does not undo it.
    if (not_offered && before != Generations::kept) return Generations::none;
    return before;
}

bool probe_cache(bool in_memory, bool a_read_waited, bool probe_refused) {
    return !in_memory && !a_read_waited && !probe_refused;
}

bool drop_inherited_acl(std::optional<bool> folder_has_default, unsigned folder_owner, unsigned page_owner,
                        unsigned runner) {
    // A folder whose default ACL could not be learned counts as having one.
    if (folder_has_default.value_or(true)) return true;
    // Otherwise the inherited ACL stays only when the folder's owner is root, the runner or the
    // page's owner.
    return folder_owner != 0 && folder_owner != runner && folder_owner != page_owner;
}

std::vector<std::pair<int, int>> neighbour_runs(std::vector<int> fds) {
    std::sort(fds.begin(), fds.end());
    // Sorting and removing duplicates first lets each run be built in one ascending pass, e.g. {5,
    // 3, 4, 9, 4, -1} gives (3, 5) and (9, 9).
    fds.erase(std::unique(fds.begin(), fds.end()), fds.end());
    std::vector<std::pair<int, int>> runs;
    for (int fd : fds) {
        if (fd < 0) continue;
        if (!runs.empty() && runs.back().second + 1 == fd) {
            runs.back().second = fd;
        } else {
            runs.push_back({fd, fd});
        }
    }
    return runs;
}

// A lone file is flushed by itself, never through its whole file system.
bool whole_flush_considered(std::size_t files) { return files > 1; }

bool start_writeback_early(std::size_t bytes) { return bytes >= early_writeback_bytes; }

}  // namespace pagefix
