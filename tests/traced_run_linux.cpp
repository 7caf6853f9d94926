/*
 * Test helpers for Linux runs of the tool. run_traced starts the tool under strace with trace,
 * path and inject arguments that delay chosen calls, watches /proc until the tool sits in a held
 * call, runs the case's callback there, and returns the exit together with strace's log lines,
 * which calls_to then searches. ScratchMount mounts a file system for a case or records in
 * why_not_ why it could not, and unmounts it when destroyed. dirty_memory_shown prepares a child
 * setup that shows a made-up /proc/meminfo. LateWriter opens a file on its own thread so that a
 * case can see the open blocked, and finish then writes, closes and reports how long the open
 * took.
 */
#include "traced_run_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "child_process_posix.h"

namespace {

using namespace std::chrono_literals;

// How long a held call waits: many times what a case needs to act once the
// run is seen there. A case that took longer is told: the run must still be
// seen there once it has acted (`TracedResult::held`).
constexpr const char* hold_microseconds = "1500000";

// Gives this platform's number for a call name, or -1 for a name not listed, so a held call that
// is missing here is never seen in /proc; rename is listed only where SYS_rename is defined.
int call_number(const std::string& name) {
    static const std::map<std::string, int> numbers{
        {"syncfs", SYS_syncfs},       {"fsync", SYS_fsync},         {"fdatasync", SYS_fdatasync},
        {"write", SYS_write},         {"writev", SYS_writev},       {"renameat2", SYS_renameat2},
        {"renameat", SYS_renameat},   {"unlinkat", SYS_unlinkat},   {"linkat", SYS_linkat},
        {"read", SYS_read},           {"preadv2", SYS_preadv2},     {"fchown", SYS_fchown},
        {"readlinkat", SYS_readlinkat}, {"getdents64", SYS_getdents64},
#ifdef SYS_rename
        {"rename", SYS_rename},
#endif
    };
    auto it = numbers.find(name);
    return it == numbers.end() ? -1 : it->second;
}

std::string joined(const std::vector<std::string>& names) {
    // Joins with commas for strace's lists: {"fsync", "read"} gives "fsync,read", and an empty
    // vector gives "".
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ",") + name;
    return text;
}

// The first child of `pid` (strace's: the tool), or 0 while it has none.
int first_child(int pid) {
    // The children file lists the child ids of the thread whose id is pid; a missing or empty file
    // leaves 0.
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    int child = 0;
    children >> child;
    return child;
}

// The call `pid` is in, as /proc shows it: its number, -1 when blocked
// outside a call, -2 when running or gone.
int current_call(int pid) {
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    std::string first;
    // The file begins with the call number, "-1" when blocked outside a call, or "running"; a file
    // that cannot be read, as for a process that is gone, also gives -2.
    if (!(syscall >> first) || first == "running") return -2;
    return std::atoi(first.c_str());
}

bool alive(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command field sits in parentheses and may itself hold ')', so the last one is taken; the
    // state letter follows it after one space. An empty line counts as not alive, and so does a
    // zombie.
    std::size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

}  // namespace

TracedResult run_traced(const fs::path& folder, const TracedRun& run) {
    static int counter = 0;
    const fs::path log = fs::temp_directory_path() /
                         ("pagefix-trace-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    ToolOptions options;
    options.binary = strace_program();
    options.child_setup = [&run] {
        untraced_leaks_off();
        if (run.child_setup) run.child_setup();
    };
    // -f follows the tool's own children, and -o sends strace's log to a file, which keeps the
    // tool's standard error its own.
    options.args = {"-f", "-y", "-o", log.string()};
    // strace changes only calls that it traces: the injected ones are
    // traced too, and so logged.
    std::vector<std::string> traced = run.logged;
    traced.insert(traced.end(), run.hold.begin(), run.hold.end());
    // An inject spec such as "fsync:error=EIO" names its call before the first ':', so "fsync" is
    // traced; with nothing listed, trace=none is passed.
    for (const std::string& inject : run.inject) traced.push_back(inject.substr(0, inject.find(':')));
    options.args.push_back("-e");
    options.args.push_back("trace=" + (traced.empty() ? std::string("none") : joined(traced)));
    for (const std::string& path : run.paths) {
        // Each -P path narrows tracing to calls on that path, so a hold on read can wait for b.htm
        // alone.
        options.args.push_back("-P");
        options.args.push_back(path);
    }
    for (const std::string& inject : run.inject) {
        options.args.push_back("-e");
        options.args.push_back("inject=" + inject);
    }
    if (!run.hold.empty()) {
        options.args.push_back("-e");
        // Every held call is delayed by hold_microseconds on entry, or on exit when hold_on_exit
        // is set; when= picks the turns that are delayed.
        options.args.push_back("inject=" + joined(run.hold) + (run.hold_on_exit ? ":delay_exit=" : ":delay_enter=") +
                               hold_microseconds + ":when=" + std::to_string(run.hold_when));
    }
    options.args.push_back(run.binary);
    TracedResult result;
    std::set<int> held_calls;
    for (const std::string& name : run.hold) {
        // Names without a number here are left out, so they can never be matched.
        if (call_number(name) >= 0) held_calls.insert(call_number(name));
    }
    if (!run.hold.empty()) {
        options.while_running = [&](int strace_pid, const fs::path&) {
            // strace tries a few short-lived children of its own before it
            // starts the tool: whichever child it has is asked each time.
            // The tool also stops for a moment at every call that strace
            // looks at, the held one's earlier turns too: only a stop that
            // lasts is the hold.
            auto in_held_call = [&held_calls](int tool) {
                // The call is checked again after 200 ms: the brief stops at each traced call
                // pass, while only the injected delay is still there.
                if (tool == 0 || held_calls.count(current_call(tool)) == 0) return false;
                std::this_thread::sleep_for(200ms);
                return held_calls.count(current_call(tool)) != 0;
            };
            auto give_up = std::chrono::steady_clock::now() + 60s;
            // Polls every 200 µs until strace exits or 60 s have passed; a run that is never held
            // leaves result.held false.
            while (alive(strace_pid) && std::chrono::steady_clock::now() < give_up) {
                int tool = first_child(strace_pid);
                if (in_held_call(tool)) {
                    if (run.while_held) run.while_held(tool);
                    // Checked after the callback, so held is true only when the case acted while
                    // the tool still waited.
                    result.held = held_calls.count(current_call(tool)) != 0;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        };
    }
    // Only the ToolResult part is assigned; held and log are set separately.
    static_cast<ToolResult&>(result) = run_tool(folder, options);
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) result.log.push_back(line);
    std::error_code ignored;
    fs::remove(log, ignored);
    return result;
}

std::vector<std::size_t> calls_to(const std::vector<std::string>& log, const std::string& call) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < log.size(); ++i) {
        // "PID call(" as strace -f writes it, the number padded to five
        // places (so a short one is followed by more than one space).
        std::size_t start = log[i].find_first_not_of(' ', log[i].find(' '));
        if (start != std::string::npos && log[i].compare(start, call.size() + 1, call + "(") == 0) at.push_back(i);
    }
    return at;
}

ScratchMount::ScratchMount(const fs::path& folder, const std::string& make, const std::string& options,
                           int megabytes) {
    static int counter = 0;
    at_ = folder / ("mnt-" + std::to_string(++counter));
    // Without root nothing is created, and the mount point is only named.
    if (geteuid() != 0) {
        why_not_ = "needs root to mount a file system";
        return;
    }
    fs::create_directories(at_);
    std::string mount;
    // A make without spaces is used as both type and source, for example "mount -t tmpfs tmpfs
    // <at>"; otherwise it is a command run on a sparse image of megabytes MiB, 16 giving 16 << 20
    // = 16777216 bytes, which is then loop-mounted.
    if (make.find(' ') == std::string::npos) {
        mount = "mount -t " + make + (options.empty() ? "" : " -o " + options) + " " + make + " " + at_.string();
    } else {
        const fs::path image = at_.string() + ".img";
        { std::ofstream(image, std::ios::binary); }
        fs::resize_file(image, static_cast<std::uintmax_t>(megabytes) << 20);
        if (std::system((make + " " + image.string() + " >/dev/null 2>&1").c_str()) != 0) {
            why_not_ = "cannot make a file system image (" + make + ")";
            return;
        }
        mount = "mount -o loop" + (options.empty() ? "" : "," + options) + " " + image.string() + " " + at_.string();
    }
    if (std::system((mount + " 2>/dev/null").c_str()) != 0) why_not_ = "cannot mount here (" + mount + ")";
}

ScratchMount::~ScratchMount() {
    // Nothing was mounted when a reason was recorded.
    if (!why_not_.empty()) return;
    if (std::system(("umount " + at_.string()).c_str()) != 0) {
        ADD_FAILURE() << "cannot unmount " << at_;
        (void)!std::system(("umount -l " + at_.string()).c_str());
    }
}

std::function<void()> dirty_memory_shown(const fs::path& file, unsigned long long dirty_kib) {
    // Without root an empty function is returned, which callers can test before use.
    if (geteuid() != 0) return {};
    std::ifstream real("/proc/meminfo");
    std::ostringstream shown;
    for (std::string line; std::getline(real, line);) {
        if (line.rfind("Dirty:", 0) == 0) {
            line = "Dirty:          " + std::to_string(dirty_kib) + " kB";
        } else if (line.rfind("Writeback:", 0) == 0) {
            line = "Writeback:             0 kB";
        }
        shown << line << "\n";
    }
    write_file(file, shown.str());
    return [file] {
        // Runs in the child: a private mount namespace keeps the bind mount over /proc/meminfo
        // away from the rest of the system; any failure exits with 125.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(file.c_str(), "/proc/meminfo", nullptr, MS_BIND, nullptr) != 0) {
            _exit(125);
        }
    };
}

// File systems stamp changes with a coarse clock, up to a tick behind the
// one read here: the wait goes a little past the second's start.
void wait_for_a_new_second() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // At 0.4 s into a second this sleeps 0.6 s plus 30 ms.
    std::this_thread::sleep_for(std::chrono::nanoseconds(1'000'000'000 - now.tv_nsec) + 30ms);
}

void wait_past_the_clock_step() { std::this_thread::sleep_for(300ms); }

std::string bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

std::vector<std::string> temporary_files_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        // Every name beginning with ".pagefix-" is listed, sorted so that cases can compare whole
        // vectors.
        if (name.rfind(".pagefix-", 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool holds_file(int pid, const struct stat& file) {
    std::error_code ignored;
    // A folder that cannot be read yields false; stat follows each descriptor link, so device and
    // inode identify the open file.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
        struct stat st {};
        if (stat(entry.path().c_str(), &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino) return true;
    }
    return false;
}

LateWriter::LateWriter(const fs::path& file, std::string at_once, int flags)
    : thread_([this, file, at_once, flags] {
          // The thread id is stored before the open, so under_way can look at the call this thread
          // is blocked in.
          thread_id_ = static_cast<pid_t>(syscall(SYS_gettid));
          auto start = std::chrono::steady_clock::now();
          fd_ = open(file.c_str(), flags | O_CLOEXEC);
          took_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
          if (fd_ >= 0 && !at_once.empty()) (void)!::write(fd_, at_once.data(), at_once.size());
          // Set only after the open and the first write, so under_way reports true either through
          // this flag or through the thread seen in openat.
          opened_ = true;
      }) {}

LateWriter::~LateWriter() { finish(); }

bool LateWriter::under_way(std::chrono::milliseconds limit) {
    return wait_until(
        [this] {
            if (opened_) return true;
            std::optional<proc::Call> call = thread_id_ ? proc::blocked_call(thread_id_) : std::nullopt;
            return call && call->number == SYS_openat;
        },
        limit);
}

std::chrono::milliseconds LateWriter::finish(const std::string& later) {
    // Joining first makes fd_ and took_ final before they are read.
    if (thread_.joinable()) thread_.join();
    // -1 ms means the open failed.
    if (fd_ < 0) return std::chrono::milliseconds(-1);
    if (!later.empty()) (void)!::write(fd_, later.data(), later.size());
    close(fd_);
    // Reset so that the destructor's own finish does not close the descriptor a second time.
    fd_ = -1;
    return took_;
}
