// Children that the tests start: always reaped, and watched through what
// the kernel says they are doing (Linux's /proc; elsewhere it says nothing,
// and the cases that need it skip).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// A started child that is waited for whatever happens: if its owner goes
// first (a failed assertion, an exception), the child and every process in
// its group are killed and the child is reaped, so that no run goes on
// changing a folder that the test is removing.
class StartedChild {
public:
    // `pid` leads a process group of its own (set up by fork_in_own_group).
    explicit StartedChild(pid_t pid) : pid_(pid) {}
    StartedChild(const StartedChild&) = delete;
    StartedChild& operator=(const StartedChild&) = delete;
    ~StartedChild();

    pid_t pid() const { return pid_; }
    // Waits for the child to end and returns its wait status; once only.
    int wait();

private:
    pid_t pid_;
};

// fork(), with the child in a process group of its own; -1 on failure.
pid_t fork_in_own_group();

// In a child before exec: every signal at its default disposition and none
// blocked, whatever the test runner inherited (a background job or nohup
// leaves SIGINT and SIGHUP ignored, and exec keeps that).
void default_signals();

namespace proc {

// The system call that `pid` is blocked or stopped in, with its arguments,
// from /proc/PID/syscall; nothing while it runs, or where that is unknown.
struct Call {
    long number = -1;
    std::vector<unsigned long long> args;
};
std::optional<Call> blocked_call(pid_t pid);

// /proc/PID/stat's state letter ('S' sleeping, 't' stopped by a tracer,
// 'T' stopped, 'Z' ended but not reaped), or '?' when there is no such
// process.
char state(pid_t pid);

// What the process waits in, by the kernel's name for it, or "".
std::string wait_channel(pid_t pid);

// The processes whose parent is `pid`.
std::vector<pid_t> children(pid_t pid);

// Whether this system shows what its processes are blocked in.
bool shows_blocked_calls();

// Whether `pid` waits in a write to its descriptor `fd`; with a pipe there
// that nobody reads, the pipe is full. Where /proc/PID/syscall is missing,
// whether it waits in any pipe write. Whether either can be seen here:
// shows_waits().
bool waits_writing(pid_t pid, int fd);
bool shows_waits();

}  // namespace proc

// Polls `ready` every few milliseconds until it holds (true) or `limit`
// has passed (false). For states that the kernel confirms, never in place
// of one.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit);
