/*
 * Caches each device's file system facts, asked through the first descriptor seen there; facts_of
 * falls back to type 0 where fstatfs fails or is absent.
 */
#include "file_system_posix.h"

#ifdef __linux__
#include <sys/vfs.h>
#endif

#include <cstdint>

namespace pagefix {

FileSystemFacts facts_of(int fd) {
#ifdef __linux__
    struct statfs fs {};
    if (::fstatfs(fd, &fs) == 0) return file_system_facts(static_cast<std::uint64_t>(fs.f_type));
#else
    (void)fd;
#endif
    return file_system_facts(0);
}

FileSystemKnown& FileSystems::of(int fd, dev_t device) {
    auto [it, added] = known_.try_emplace(device);
    if (added) it->second.facts = facts_of(fd);
    return it->second;
}

}  // namespace pagefix
