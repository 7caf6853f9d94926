// Where the run's own output goes and when it is written out: a page that is
// the file behind standard output or error is not rewritten, and buffered
// lines go out in pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "file_identity.h"

namespace pagefix {

// The device of a file whose volume the system could not tell: Wine tells
// only the number of the file behind a standard stream that it made from a
// Unix descriptor.
constexpr std::uint64_t unknown_device = ~std::uint64_t(0);

// Whether a file is one that the run's own output (standard output or
// error) goes to. An output whose device is unknown matches by its number.
bool is_run_output(const std::vector<FileId>& outputs, FileId file);

// Whether the run's output written so far (`pending` bytes) goes out now:
// a line that is not buffered takes what is held with it; on a terminal
// every line goes out at once, so that a person sees each page as it is
// begun; redirected, buffered lines go out in pieces of
// `output_buffer_bytes` or more.
inline constexpr std::size_t output_buffer_bytes = 64 * 1024;
bool write_output_now(bool buffered, bool terminal, std::size_t pending);

}  // namespace pagefix
