// What the tool needs of its process and console: text lines on the two
// standard streams, and signals that must not cut a page's replacement short.
#pragma once

#include <string_view>
#include <vector>

#include "page_rules.h"
#include "report.h"

namespace pagefix {

enum class Stream { out, err };

// Writes one text line; the line end is added here (CR LF on Windows). On a
// terminal, control characters are shown escaped. Standard output is
// buffered, standard error is not. Once a stop is requested, a line that the
// stream cannot take at once is dropped rather than waited for.
void write_line(Stream stream, std::string_view text);

// Pushes out buffered standard output. Returns why it could not be written,
// now or earlier in the run.
Failure flush_output();

// Sets the process up for the run: the standard streams are made safe (a
// stream that was closed must never end up being a page's file), a
// file-size limit becomes an error of the write that hits it, and an
// interrupt is held until the pages in hand are done. Returns false when the
// streams cannot be made safe; the run must then touch nothing.
bool guard_process();

// Whether an interrupt arrived; the run then stops between two pages.
bool stop_requested();

// Ends the process as the held interrupt would have ended it.
[[noreturn]] void stop_now();

// The files that standard output and standard error write to, where they
// are files: such a file is the run's log, not a page to rewrite.
std::vector<FileId> output_files();

}  // namespace pagefix
