/*
 * Sets up the children that POSIX end-to-end cases run the tool in. as_user and descriptor_limit
 * return closures, while the drop functions act at once on the calling process; all are meant to
 * run in a child before the tool starts, and where a right cannot be dropped while still root, the
 * child ends with status 125. binary_for_any_user makes one copy of the tool per test process and
 * removes its folder when that process exits.
 */
#include "posix_setup.h"

#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#ifdef __linux__
#include <linux/capability.h>
#include <sys/prctl.h>
#endif

namespace fs = std::filesystem;

bool running_as_root() { return geteuid() == 0; }

void drop_permission_override() {
#ifdef __linux__
    if (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 && geteuid() == 0) _exit(125);
    prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
#endif
}

void drop_lease_right() {
#ifdef __linux__
    if (prctl(PR_CAPBSET_DROP, CAP_LEASE, 0, 0, 0) != 0 && geteuid() == 0) _exit(125);
#endif
}

std::function<void()> as_user(uid_t uid, gid_t gid, std::vector<gid_t> groups) {
    return [uid, gid, groups] {
        // Groups and group go first: once setuid leaves root, the process may no longer change
        // them.
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(125);
    };
}

std::string binary_for_any_user() {
    static const std::string copy = [] {
        fs::path dir = fs::temp_directory_path() / ("pagefix-bin-" + std::to_string(getpid()));
        fs::create_directories(dir);
        fs::copy_file(PAGEFIX_BINARY, dir / "pagefix", fs::copy_options::overwrite_existing);
        // Mode 0711 on the folder: others may reach the copy by its name but cannot list the
        // folder.
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        // Readable too: a program its runner may not read runs undumpable,
        // and the sanitizers' runtime then cannot read its own environment
        // (ASAN_OPTIONS) under a tracer.
        fs::permissions(dir / "pagefix", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(fs::temp_directory_path() / ("pagefix-bin-" + std::to_string(getpid())), ignored);
        });
        return (dir / "pagefix").string();
    }();
    return copy;
}

std::string strace_program() {
    for (const char* candidate : {"/usr/bin/strace", "/bin/strace"}) {
        if (access(candidate, X_OK) == 0) return candidate;
    }
    return {};
}

void untraced_leaks_off() { setenv("ASAN_OPTIONS", "detect_leaks=0", 1); }

std::function<void()> descriptor_limit(rlim_t count) {
    return [count] {
        // Descriptors 3 to 1023 inherited from the test runner are closed first, so the limit
        // counts only what the tool itself opens.
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        rlimit limit{count, count};
        setrlimit(RLIMIT_NOFILE, &limit);
    };
}

std::size_t temporary_files(const std::filesystem::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        count += entry.path().filename().string().rfind(".pagefix-", 0) == 0;
    }
    return count;
}
