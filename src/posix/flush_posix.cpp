#include "flush_posix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "call_rules.h"
#include "fd_posix.h"

#ifdef __linux__
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#endif

namespace pagefix {
namespace {

#ifdef __linux__

// The file system's type, as the core's rules name it.
std::uint64_t type_of(const struct statfs& fs) {
    return static_cast<std::uint64_t>(static_cast<unsigned long>(fs.f_type));
}

// Whether one syncfs covers the files on `fd`'s file system (the core's
// list); `in_memory` tells whether that file system is in memory.
bool whole_flush_here(int fd, bool& in_memory) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    in_memory = file_system_facts(static_cast<std::uint64_t>(fs.f_type)).in_memory;
    return whole_flush_covers(type_of(fs));
}

// An ext2/3/4 file system says whether it has a journal in
// /sys/fs/ext4/DEVICE/journal_task ("<none>" without one). Where that cannot
// be read, it is taken to have none: the cost is an unlink per page, a
// flush of the folder per batch and a second flush of the file system.
bool ext_without_journal(int folder) {
    struct stat st {};
    if (::fstat(folder, &st) != 0) return true;
    std::string device = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    char target[4096];
    ssize_t n = ::readlink(device.c_str(), target, sizeof target - 1);
    if (n <= 0) return true;
    std::string name(target, static_cast<std::size_t>(n));
    name = name.substr(name.rfind('/') + 1);
    std::FILE* task = std::fopen(("/sys/fs/ext4/" + name + "/journal_task").c_str(), "re");
    if (task == nullptr) return true;
    char line[64] = "";
    bool none = std::fgets(line, sizeof line, task) == nullptr || std::strncmp(line, "<none>", 6) == 0;
    std::fclose(task);
    return none;
}

bool ext_without_journal_at(int fd) {
    struct statfs fs {};
    return ::fstatfs(fd, &fs) == 0 && may_lack_journal(type_of(fs)) && ext_without_journal(fd);
}

// Dirty and under-writeback memory of the whole system, in bytes.
unsigned long long dirty_bytes() {
    std::FILE* meminfo = std::fopen("/proc/meminfo", "re");
    if (meminfo == nullptr) return ~0ull;
    unsigned long long total = 0, kib = 0;
    char line[256];
    while (std::fgets(line, sizeof line, meminfo)) {
        if (std::sscanf(line, "Dirty: %llu kB", &kib) == 1 || std::sscanf(line, "Writeback: %llu kB", &kib) == 1) {
            total += kib * 1024;
        }
    }
    std::fclose(meminfo);
    return total;
}

bool flush_whole(int fd, std::size_t bytes) {
    bool in_memory = false;
    if (!whole_flush_here(fd, in_memory)) return false;
    if (!whole_flush_pays(in_memory, [bytes] {
            unsigned long long dirty = dirty_bytes();
            return dirty > bytes ? dirty - bytes : 0;
        })) {
        return false;
    }
    return flush_file_system(fd);
}

#else

bool flush_whole(int, std::size_t) { return false; }

#endif

}  // namespace

std::vector<Failure> flush_files(const std::vector<int>& files, std::size_t bytes) {
    std::vector<Failure> failures(files.size());
    if (files.empty()) return failures;
    if (whole_flush_considered(files.size()) && flush_whole(files.front(), bytes)) return failures;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (::fsync(files[i]) != 0) failures[i] = step_failed("cannot write", errno);
    }
    return failures;
}

bool flush_file_system(int fd) {
#ifdef __linux__
    if (::syncfs(fd) != 0) return false;
    // Without a journal, ext4 flushes the device before it writes the last
    // metadata: the inodes that the data's completion changed (blocks
    // allocated as unwritten become written), folders' blocks. A power cut
    // can still find them unwritten, and the pages zeros. A second flush
    // makes those writes last too.
    return !ext_without_journal_at(fd) || ::syncfs(fd) == 0;
#else
    (void)fd;
    ::sync();
    return true;
#endif
}

bool metadata_in_any_order(int folder) {
#ifdef __linux__
    return ext_without_journal_at(folder);
#else
    (void)folder;
    return false;
#endif
}

}  // namespace pagefix
