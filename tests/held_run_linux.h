// What the Linux cases need to hold a run at a chosen moment and to look at
// it meanwhile: strace, the traced process, its open files, loop mounts.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace held {

namespace fs = std::filesystem;

inline std::string strace_binary() {
    for (const char* candidate : {"/usr/bin/strace", "/bin/strace"}) {
        if (access(candidate, X_OK) == 0) return candidate;
    }
    return {};
}

// The arguments that run the tool under strace, with `inject` (strace's
// -e inject=...) holding it where the case needs it.
inline std::vector<std::string> strace_args(const std::string& trace, const std::string& inject) {
    return {"-f", "-o", "/dev/null", "-e", "trace=" + trace, "-e", "inject=" + inject, PAGEFIX_BINARY};
}

// For the child: LeakSanitizer cannot work under a tracer.
inline void traced_by_strace() { setenv("ASAN_OPTIONS", "detect_leaks=0", 1); }

// Waits until `done` holds or `seconds` have passed; returns `done()`.
inline bool wait_for(const std::function<bool()>& done, double seconds = 10) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The first child of `pid` (the tool, under strace), or -1.
inline int child_of(int pid) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    int child = -1;
    children >> child;
    return child;
}

// The process `pid` has ended (a zombie, or gone).
inline bool ended(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::size_t paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'Z';
}

// Whether the process `pid` holds a descriptor of the file `st`.
inline bool holds_file(int pid, const struct stat& file) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
        struct stat st {};
        if (stat(entry.path().c_str(), &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino) return true;
    }
    return false;
}

// The names in `folder` that the tool gives its temporary files.
inline std::vector<std::string> temporary_files(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(".pagefix-", 0) == 0) names.push_back(name);
    }
    return names;
}

// A file-system image loop-mounted for a case, unmounted after it.
class LoopMount {
public:
    // `make` is the mkfs command, to which the image's path is added.
    LoopMount(const fs::path& folder, const std::string& make, int mebibytes)
        : image_(folder / "fs.img"), at_(folder / "mnt") {
        fs::create_directories(at_);
        if (geteuid() != 0) {
            why_not_ = "needs root to mount a file-system image";
            return;
        }
        std::ofstream(image_).close();
        fs::resize_file(image_, static_cast<std::uintmax_t>(mebibytes) << 20);
        if (std::system((make + " " + image_.string() + " >/dev/null 2>&1").c_str()) != 0) {
            why_not_ = "cannot make the file system (" + make + ")";
            return;
        }
        std::string mount = "mount -o loop " + image_.string() + " " + at_.string() + " 2>/dev/null";
        if (std::system(mount.c_str()) != 0) why_not_ = "loop mounts are not allowed here";
    }
    ~LoopMount() {
        if (why_not_.empty()) std::system(("umount " + at_.string()).c_str());
    }
    LoopMount(const LoopMount&) = delete;
    LoopMount& operator=(const LoopMount&) = delete;
    const std::string& why_not() const { return why_not_; }
    const fs::path& at() const { return at_; }

private:
    fs::path image_, at_;
    std::string why_not_;
};

}  // namespace held
