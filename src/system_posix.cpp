#include "system.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace pagefix {
namespace {

volatile std::sig_atomic_t held_signal = 0;

void hold_signal(int signo) {
    if (held_signal == 0) held_signal = signo;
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

    void line(std::string_view text, bool buffered, bool escape) {
        if (terminal_ && escape) {
            pending_ += escaped_for_terminal(text);
        } else {
            pending_.append(text.data(), text.size());
        }
        pending_ += '\n';
        if (!buffered || pending_.size() >= 64 * 1024) flush();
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
    std::string pending_;
    int error_ = 0;  // the first error, kept for the end of the run
};

OutputStream& stream(Stream which) {
    static OutputStream out(STDOUT_FILENO);
    static OutputStream err(STDERR_FILENO);
    return which == Stream::out ? out : err;
}

// Descriptors 0 to 2 must be open before any file is: a closed one would go
// to the next file opened, a page's new file among them, and lines meant for
// the console would end up in the page.
bool secure_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null != fd) {
            if (null >= 0) ::close(null);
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

NameAnswer ask_about(const std::string& name) {
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0) return {S_ISDIR(st.st_mode) ? NameAnswer::folder : NameAnswer::not_a_folder, {}};
    if (errno == ENOENT || errno == ENOTDIR) return {NameAnswer::not_a_folder, {}};
    return {NameAnswer::unknown, std::strerror(errno)};
}

Failure enter_folder(const std::string& folder) {
    if (::chdir(folder.c_str()) == 0) return std::nullopt;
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
    std::signal(SIGXFSZ, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = hold_signal;
    action.sa_flags = 0;  // no SA_RESTART: see OutputStream
    sigemptyset(&action.sa_mask);
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        // A signal that the caller ignores (nohup, a shell's background job)
        // stays ignored.
        struct sigaction current {};
        if (sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaction(signo, &action, nullptr);
    }
    return true;
}

bool stop_requested() { return held_signal != 0; }

void stop_now() {
    int signo = held_signal;
    stream(Stream::out).flush();
    std::signal(signo, SIG_DFL);
    std::raise(signo);
    _Exit(128 + signo);  // only if the signal did not end the process
}

std::vector<FileId> output_files() {
    std::vector<FileId> files;
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            files.push_back({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
        }
    }
    return files;
}

}  // namespace pagefix
