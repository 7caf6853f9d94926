// Runs of the tool that a case watches from outside: under strace, with a
// log of the calls it made and, where asked, held at a call until the
// kernel shows it waiting there; and the scratch file systems the cases
// mount.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "posix_setup.h"
#include "run_tool.h"

namespace fs = std::filesystem;

struct TracedRun {
    std::vector<std::string> logged;  // calls to write to the log
    std::vector<std::string> inject;  // what strace -e inject=... makes calls do (these are logged too)
    std::vector<std::string> paths;   // only calls on these paths count (strace -P)
    // The run waits a second and a half at the `hold_when`th of each of these
    // calls, on entry or, with `hold_on_exit`, once it has returned;
    // `while_held` runs once the kernel shows it waiting there, with the
    // tool's process id.
    std::vector<std::string> hold;
    int hold_when = 1;
    bool hold_on_exit = false;
    std::function<void(int tool)> while_held;
    std::function<void()> child_setup;  // as ToolOptions' (runs before strace)
    std::string binary = PAGEFIX_BINARY;
};

struct TracedResult : ToolResult {
    std::vector<std::string> log;  // one call a line, descriptors shown with their paths
    bool held = false;             // the run was seen waiting at a held call, before and after `while_held`
};

TracedResult run_traced(const fs::path& folder, const TracedRun& run);

// The lines of `log` that are calls to `call`, in order, as positions.
std::vector<std::size_t> calls_to(const std::vector<std::string>& log, const std::string& call);

// A file system mounted for one case and unmounted after it: an image of
// `megabytes` made by `make` (a mkfs command line, the image's path is put
// last), loop mounted; or, when `make` is a type such as "tmpfs" or
// "ramfs", that file system itself.
class ScratchMount {
public:
    ScratchMount(const fs::path& folder, const std::string& make, const std::string& options = "",
                 int megabytes = 32);
    ~ScratchMount();
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;
    const std::string& why_not() const { return why_not_; }  // empty once mounted
    const fs::path& at() const { return at_; }

private:
    fs::path at_;
    std::string why_not_;
};

// For a child, as root: the run is shown a /proc/meminfo of the test's
// choosing, in a mount namespace of its own, where other programs have
// `dirty_kib` of data not yet written. Whether one flush of the whole file
// system pays (whole_flush_pays) then depends on the case, not on what else
// the machine is writing. The shown file is written to `file` now (outside
// the folder under test); the child ends with status 125 where it cannot
// be shown. Empty as any other user, whom the machine's own figure is
// shown.
std::function<void()> dirty_memory_shown(const fs::path& file, unsigned long long dirty_kib);

// Waits until the clock has just begun a new second, so that what a case
// does in the next few hundred milliseconds carries one whole-second time.
void wait_for_a_new_second();

// Waits until a file written now is well past the file system clock's step:
// the run no longer watches it, and only its state tells a change.
void wait_past_the_clock_step();

std::string bytes_of(const fs::path& file);
void write_file(const fs::path& file, const std::string& bytes);
std::vector<std::string> temporary_files_in(const fs::path& folder);  // the .pagefix-* names

// Whether the process `pid` holds a descriptor of the file `file`.
bool holds_file(int pid, const struct stat& file);

// Another program that opens a file for writing while a run is held, in a
// thread of its own: where the run holds a lease on the file, the open
// waits until the run goes on and gives the lease up. `at_once` is written
// as soon as the file is open.
class LateWriter {
public:
    LateWriter(const fs::path& file, std::string at_once, int flags);
    ~LateWriter();
    LateWriter(const LateWriter&) = delete;
    LateWriter& operator=(const LateWriter&) = delete;

    // Whether, within `limit`, the open has returned or the kernel shows
    // the thread waiting in it.
    bool under_way(std::chrono::milliseconds limit);
    // Waits for the open, writes `later` through the file and closes it;
    // returns how long the open took, or -1 ms where it failed.
    std::chrono::milliseconds finish(const std::string& later = "");

private:
    std::atomic<pid_t> thread_id_{0};
    std::atomic<bool> opened_{false};
    int fd_ = -1;
    std::chrono::milliseconds took_{-1};
    std::thread thread_;
};
