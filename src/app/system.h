// What the tool needs of its process and console: its arguments, the folder
// it works in, text lines on the two standard streams, and signals that must
// not cut a page's replacement short.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "console.h"
#include "file_identity.h"
#include "page_store.h"
#include "report.h"

namespace pagefix {

// An argument as the system handed it over, and as it is shown (UTF-8).
struct Argument {
    NativeName native;
    std::string shown;
};

// The arguments after the program's name. On Windows they come as UTF-16,
// so that any name can be given, whatever the ANSI code page.
std::vector<Argument> arguments(int argc, NativeName::value_type** argv);

// Whether a name leads to a folder, following links.
NameAnswer ask_about(const NativeName& name);

// Makes `folder` the current folder, so that the run goes on exactly as if
// it had been started there; says why it could not.
Failure enter_folder(const NativeName& folder);

// What a line holds: names, whose control characters a terminal must not
// get as they are, or only the tool's own words.
enum class Text { with_names, own_words };

// Writes one text line; the line end is added here (CR LF on Windows). On a
// terminal, control characters in a line with names are shown escaped.
// Standard output is buffered, standard error is not. Once a stop is
// requested, a line that the stream cannot take at once is dropped rather
// than waited for.
void write_line(Stream stream, std::string_view text, Text kind = Text::with_names);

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
