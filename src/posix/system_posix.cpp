#include "system.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <string>

#include "batch_rules.h"
#include "file_state_posix.h"
#include "link_target_posix.h"
#include "live_temp_files_posix.h"
#include "run_output.h"
#include "terminal_text.h"

namespace pagefix {
namespace {

volatile std::sig_atomic_t held_signal = 0;
volatile std::sig_atomic_t stops_asked = 0;  // by a person or a process, not by a reader leaving
bool pipe_ignored = false;                   // the caller ignores SIGPIPE

// Ends the process by `signo` now, as if it had not been caught.
[[noreturn]] void end_by(int signo) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signo, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signo);
    _exit(128 + signo);  // only if the signal did not end the process
}

// A stop is held until the batch in hand is finished, or gives it up at
// once (stop_effect): then its new files go, its pages stay as they were,
// and the process ends by that signal.
void hold_signal(int signo) {
    bool reader_gone = signo == SIGPIPE;
    if (stop_effect(stops_asked, reader_gone) == StopEffect::give_up_batch) {
        remove_live_temp_files();
        end_by(signo);
    }
    if (!reader_gone) ++stops_asked;
    if (held_signal == 0) held_signal = signo;
}

// Memory so short that not even the error could be raised: the new files
// in hand go, the pages stay as they were, and the run says so in one line.
[[noreturn]] void on_terminate() {
    remove_live_temp_files();
    static const char line[] =
        "pagefix: not enough memory to go on; the pages not yet rewritten are left as they are\n";
    (void)!::write(STDERR_FILENO, line, sizeof line - 1);
    _exit(1);
}

// A reader that went away: the run stops as SIGPIPE would stop it, also
// where the caller ignores the signal and the write only fails.
void reader_gone() {
    if (held_signal == 0) held_signal = SIGPIPE;
}

// Whether the stream can take a little more without waiting.
bool ready(int fd) {
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

// A standard stream written with write(2), so that an interrupt can end a
// write blocked on a reader that stopped reading: the handlers do not
// restart calls, and once a stop is asked for, the stream gets only what it
// can take at once.
class OutputStream {
public:
    explicit OutputStream(int fd) : fd_(fd), terminal_(::isatty(fd) == 1) {}

    // The caller closed the stream: lines go nowhere, as on /dev/null.
    void discard() { discard_ = true; }

    void line(std::string_view text, bool buffered, bool escape) {
        if (discard_ || gone_) return;
        if (terminal_ && escape) {
            pending_ += escaped_for_terminal(text);
        } else {
            pending_.append(text.data(), text.size());
        }
        pending_ += '\n';
        if (write_output_now(buffered, terminal_, pending_.size())) flush();
    }

    void flush() {
        std::size_t done = 0;
        while (done < pending_.size()) {
            // After a stop, small pieces: a pipe takes a piece this size at
            // once whenever poll says it has room.
            std::size_t want = held_signal ? std::min<std::size_t>(512, pending_.size() - done)
                                           : pending_.size() - done;
            if (held_signal && !ready(fd_)) break;
            ssize_t n = ::write(fd_, pending_.data() + done, want);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EAGAIN && !held_signal) {
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, -1);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == EPIPE) {
                // Nobody reads any more: not a failure worth a line.
                gone_ = true;
                reader_gone();
                break;
            } else {
                if (error_ == 0) error_ = n < 0 ? errno : EIO;
                break;
            }
        }
        pending_.clear();
    }

    int error() const { return error_; }

private:
    int fd_;
    bool terminal_;
    bool discard_ = false;
    bool gone_ = false;  // the reader went away
    std::string pending_;
    int error_ = 0;  // the first error, kept for the end of the run
};

OutputStream& stream(Stream which) {
    static OutputStream out(STDOUT_FILENO);
    static OutputStream err(STDERR_FILENO);
    return which == Stream::out ? out : err;
}

// Holds a closed descriptor's place where there is no /dev/null (a minimal
// container): the reading end of a pipe with no writer, which reads as empty
// and can never be a page. Returns whether `fd` is now taken.
bool hold_place(int fd) {
    int ends[2];
    if (::pipe(ends) != 0) return false;
    ::close(ends[1]);
    if (ends[0] == fd) return true;
    bool moved = ::dup2(ends[0], fd) == fd;
    ::close(ends[0]);
    return moved;
}

// Descriptors 0 to 2 must be open before any file is: a closed one would go
// to the next file opened, a page's new file among them, and lines meant for
// the console would end up in the page. Lines for a stream that was closed
// go nowhere.
bool secure_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fd != STDIN_FILENO) stream(fd == STDOUT_FILENO ? Stream::out : Stream::err).discard();
        int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null == fd) continue;
        if (null >= 0) ::close(null);
        if (!hold_place(fd)) {
            int error = errno;
            if (fd != STDERR_FILENO && ::fcntl(STDERR_FILENO, F_GETFD) != -1) {
                std::string line = "pagefix: cannot keep the closed descriptor " + std::to_string(fd) +
                                   " from the pages: " + std::strerror(error) + "\n";
                (void)!::write(STDERR_FILENO, line.data(), line.size());
            }
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<Argument> arguments(int argc, char** argv) {
    std::vector<Argument> args;
    for (int i = 1; i < argc; ++i) args.push_back({argv[i], argv[i]});
    return args;
}

NameAnswer ask_about(const std::string& name) { return find_folder(name, ::geteuid()).answer; }

// The folder is walked to again, and entered by what the walk opened, so
// that the run works in the very folder the walk found.
Failure enter_folder(const std::string& folder) {
    FoundFolder found = find_folder(folder, ::geteuid());
    if (found.answer.kind == NameAnswer::unknown) return found.answer.reason;
    if (found.answer.kind != NameAnswer::folder) {
        return std::string(std::strerror(found.answer.kind == NameAnswer::nothing_there ? ENOENT : ENOTDIR));
    }
    if (::fchdir(found.folder.get()) == 0) return std::nullopt;
    return std::string(std::strerror(errno));
}

void write_line(Stream which, std::string_view text, Text kind) {
    stream(which).line(text, which == Stream::out, kind == Text::with_names);
}

Failure flush_output() {
    stream(Stream::out).flush();
    if (int error = stream(Stream::out).error()) return std::string(std::strerror(error));
    return std::nullopt;
}

bool guard_process() {
    if (!secure_standard_streams()) return false;
    std::set_terminate(on_terminate);
    std::signal(SIGXFSZ, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = hold_signal;
    action.sa_flags = 0;  // no SA_RESTART: see OutputStream
    sigemptyset(&action.sa_mask);
    const int stops[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
    for (int signo : stops) sigaddset(&action.sa_mask, signo);  // one handler at a time
    for (int signo : stops) {
        // A signal that the caller ignores (nohup, a shell's background job)
        // stays ignored.
        struct sigaction current {};
        if (sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
            if (signo == SIGPIPE) pipe_ignored = true;
            continue;
        }
        sigaction(signo, &action, nullptr);
    }
    return true;
}

bool stop_requested() { return held_signal != 0; }

void stop_now() {
    int signo = held_signal;
    stream(Stream::out).flush();
    // A caller that ignores SIGPIPE gets its status, not its death.
    if (signo == SIGPIPE && pipe_ignored) _exit(128 + SIGPIPE);
    end_by(signo);
}

std::vector<FileId> output_files() {
    std::vector<FileId> files;
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            files.push_back(file_id(st));
        }
    }
    return files;
}

}  // namespace pagefix
