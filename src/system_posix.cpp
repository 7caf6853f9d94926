#include "system.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace pagefix {
namespace {

int out_error = 0;  // the first error of standard output, kept for the end
volatile std::sig_atomic_t held_signal = 0;

void hold_signal(int signo) { held_signal = signo; }

}  // namespace

void write_line(Stream stream, std::string_view text) {
    std::string line(text);
    line += '\n';
    if (stream == Stream::err) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        return;
    }
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() && out_error == 0) {
        out_error = errno;
    }
}

Failure flush_output() {
    if (std::fflush(stdout) != 0 && out_error == 0) out_error = errno;
    if (out_error == 0) return std::nullopt;
    return std::string(std::strerror(out_error));
}

void guard_process() {
    std::signal(SIGXFSZ, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = hold_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        // A signal that the caller ignores (nohup, a shell's background job)
        // stays ignored.
        struct sigaction current {};
        if (sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaction(signo, &action, nullptr);
    }
}

bool stop_requested() { return held_signal != 0; }

void stop_now() {
    int signo = held_signal;
    std::fflush(stdout);
    std::signal(signo, SIG_DFL);
    std::raise(signo);
    _Exit(128 + signo);  // only if the signal did not end the process
}

}  // namespace pagefix
