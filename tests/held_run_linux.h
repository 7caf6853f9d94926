// What the Linux cases need beyond traced_run_linux.h to hold a run at a
// chosen moment and act on it meanwhile: the traced process itself, whether
// it ended, and the files it holds open.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace held {

namespace fs = std::filesystem;

// The arguments that run the tool under strace, with `inject` (strace's
// -e inject=...) holding it where the case needs it, so that signals and
// other processes can reach it meanwhile.
inline std::vector<std::string> strace_args(const std::string& trace, const std::string& inject) {
    return {"-f", "-o", "/dev/null", "-e", "trace=" + trace, "-e", "inject=" + inject, PAGEFIX_BINARY};
}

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

}  // namespace held
