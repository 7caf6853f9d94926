#include "child_process_posix.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

StartedChild::~StartedChild() {
    if (pid_ <= 0) return;
    // The group first: a tracer killed alone would leave its tracee running.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

int StartedChild::wait() {
    int status = 0;
    pid_t done;
    while ((done = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return done < 0 ? -1 : status;
}

pid_t fork_in_own_group() {
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
    } else if (pid > 0) {
        // Also from here, so that the group exists before the parent may
        // need to kill it; the child may have changed it already by exec.
        setpgid(pid, pid);
    }
    return pid;
}

void default_signals() {
    for (int signo = 1; signo < NSIG; ++signo) {
        if (signo != SIGKILL && signo != SIGSTOP) signal(signo, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

namespace proc {

namespace {

std::string read_line(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The fields of /proc/PID/stat after the command's name, which may hold
// spaces and parentheses; the state is the first.
std::vector<std::string> stat_fields(pid_t pid) {
    std::string line = read_line("/proc/" + std::to_string(pid) + "/stat");
    std::size_t paren = line.rfind(')');
    std::vector<std::string> fields;
    if (paren == std::string::npos) return fields;
    std::istringstream rest(line.substr(paren + 1));
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

}  // namespace

std::optional<Call> blocked_call(pid_t pid) {
    std::istringstream line(read_line("/proc/" + std::to_string(pid) + "/syscall"));
    Call call;
    // "running", or -1 outside a system call, say nothing of use.
    if (!(line >> call.number) || call.number < 0) return std::nullopt;
    for (std::string arg; line >> arg;) call.args.push_back(std::strtoull(arg.c_str(), nullptr, 0));
    return call;
}

char state(pid_t pid) {
    std::vector<std::string> fields = stat_fields(pid);
    return fields.empty() || fields[0].empty() ? '?' : fields[0][0];
}

std::string wait_channel(pid_t pid) { return read_line("/proc/" + std::to_string(pid) + "/wchan"); }

std::vector<pid_t> children(pid_t pid) {
    std::vector<pid_t> found;
    DIR* all = opendir("/proc");
    if (all == nullptr) return found;
    while (dirent* entry = readdir(all)) {
        char* end = nullptr;
        long other = std::strtol(entry->d_name, &end, 10);
        if (other <= 0 || *end != '\0') continue;
        std::vector<std::string> fields = stat_fields(static_cast<pid_t>(other));
        if (fields.size() > 1 && std::atol(fields[1].c_str()) == pid) found.push_back(static_cast<pid_t>(other));
    }
    closedir(all);
    return found;
}

bool shows_blocked_calls() { return access("/proc/self/syscall", R_OK) == 0; }

bool waits_writing(pid_t pid, int fd) {
    if (std::optional<Call> call = blocked_call(pid)) {
        return call->number == SYS_write && !call->args.empty() && call->args[0] == static_cast<unsigned>(fd);
    }
    // "pipe_write", or "anon_pipe_write" on newer kernels.
    return wait_channel(pid).find("pipe_write") != std::string::npos;
}

bool shows_waits() { return shows_blocked_calls() || !wait_channel(getpid()).empty(); }

}  // namespace proc

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    auto give_up = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
