/*
 * Gathers what a file system's type and its ext4 sysfs journal entry say about flushing, flushes a
 * whole file system, and sums system-wide unwritten bytes. type_of feeds both flush_facts_of and
 * metadata_in_any_order, and journal_task is read only for types that may_lack_journal accepts.
 * Off Linux every fact keeps its default and the flush is sync.
 */
#include "flush_posix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "call_rules.h"

#ifdef __linux__
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#endif

namespace pagefix {
namespace {

#ifdef __linux__

std::optional<std::uint64_t> type_of(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(static_cast<unsigned long>(fs.f_type));
}

// What an ext2/3/4 file system says of its journal: the first line of
// /sys/fs/ext4/DEVICE/journal_task ("<none>" without one); nothing where
// that cannot be read.
std::optional<std::string> journal_task(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    // Device 8:1 gives "/sys/dev/block/8:1", a link whose last component names the block device's
    // folder under /sys/fs/ext4.
    std::string device = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    char target[4096];
    ssize_t n = ::readlink(device.c_str(), target, sizeof target - 1);
    if (n <= 0) return std::nullopt;
    std::string name(target, static_cast<std::size_t>(n));
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole target is kept.
    name = name.substr(name.rfind('/') + 1);
    std::FILE* task = std::fopen(("/sys/fs/ext4/" + name + "/journal_task").c_str(), "re");
    if (task == nullptr) return std::nullopt;
    char line[64] = "";
    std::optional<std::string> answer;
    // The line keeps its trailing newline; an empty file yields nothing.
    if (std::fgets(line, sizeof line, task) != nullptr) answer = line;
    std::fclose(task);
    return answer;
}

bool without_journal(int fd, std::uint64_t type) {
    return may_lack_journal(type) && lacks_journal(journal_task(fd));
}

#endif

}  // namespace

FlushFacts flush_facts_of(int fd) {
    FlushFacts facts;
#ifdef __linux__
    if (std::optional<std::uint64_t> type = type_of(fd)) {
        facts.whole_covers = whole_flush_covers(*type);
        facts.in_memory = file_system_facts(*type).in_memory;
        facts.twice = without_journal(fd, *type);
    }
#else
    (void)fd;
#endif
    return facts;
}

bool flush_file_system(int fd) {
#ifdef __linux__
    return ::syncfs(fd) == 0;
#else
    (void)fd;
    ::sync();
    return true;
#endif
}

std::uint64_t unwritten_bytes() {
    std::FILE* meminfo = std::fopen("/proc/meminfo", "re");
    // Unreadable meminfo reports the largest value, so a caller weighing the wait assumes the
    // most.
    if (meminfo == nullptr) return ~std::uint64_t(0);
    std::uint64_t total = 0;
    unsigned long long kib = 0;
    char line[256];
    while (std::fgets(line, sizeof line, meminfo)) {
        // Dirty and Writeback are summed in bytes: Dirty 12 kB and Writeback 4 kB give 16384.
        if (std::sscanf(line, "Dirty: %llu kB", &kib) == 1 || std::sscanf(line, "Writeback: %llu kB", &kib) == 1) {
            total += static_cast<std::uint64_t>(kib) * 1024;
        }
    }
    std::fclose(meminfo);
    return total;
}

bool metadata_in_any_order(int folder) {
#ifdef __linux__
    std::optional<std::uint64_t> type = type_of(folder);
    // A file system whose type cannot be asked counts as ordered.
    return type && without_journal(folder, *type);
#else
    (void)folder;
    return false;
#endif
}

}  // namespace pagefix
