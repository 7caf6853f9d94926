// The console a run works at: its two streams, the interrupts that reach
// it, and the files those streams write to. The process's own is
// process_console(); the tests give the run one that keeps what it is told.
#pragma once

#include <string_view>
#include <vector>

#include "file_identity.h"

namespace pagefix {

enum class Stream { out, err };

class Console {
public:
    virtual ~Console() = default;

    // One line, which may hold names. A line on standard error comes after
    // everything written to standard output before it.
    virtual void line(Stream stream, std::string_view text) = 0;

    // Whether an interrupt arrived; the run then stops between two pages.
    virtual bool stop_requested() = 0;

    // The files that the two streams write to, where they are files: such a
    // file is the run's log, not a page to rewrite.
    virtual std::vector<FileId> output_files() = 0;
};

// The process's standard streams and held interrupts (system.h).
Console& process_console();

}  // namespace pagefix
