// Runs the built pagefix in a folder and captures what it did.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

struct ToolResult {
    int status = -1;  // the exit status; -1 where a signal ended the tool
    int signal = 0;   // the signal that ended the tool (POSIX), 0 where it exited
    std::string out;  // standard output, or both streams when merged
    std::string err;
};

struct ToolOptions {
    std::string binary = PAGEFIX_BINARY;  // the program to run
    std::vector<std::string> args;
    bool merge_streams = false;  // both streams into one file, as `>log 2>&1`
    // POSIX only: both streams to a terminal (a pseudo-terminal whose
    // output is `out`).
    bool terminal = false;
    // Standard output to this file (on Windows opened as cmd opens it for
    // `>`: written, shared for reading only).
    std::filesystem::path out_file;
    // Windows only: standard output is a pipe whose reader has already gone,
    // as after `pagefix | more` when more quits early.
    bool output_reader_gone = false;
    // Runs in the child before the tool starts (POSIX only): limits, rights.
    // Every signal is at its default disposition and unblocked by then, and
    // the child leads a process group of its own.
    std::function<void()> child_setup;
    // Runs in the parent while the tool runs (POSIX only), with the tool's
    // process id and the file that its standard output goes to. Should it
    // throw, the tool's process group is killed and the tool reaped.
    std::function<void(int pid, const std::filesystem::path& out)> while_running;
};

ToolResult run_tool(const std::filesystem::path& folder, const ToolOptions& options = {});

// The line end of the tool's console lines on this platform.
extern const char* const line_end;
