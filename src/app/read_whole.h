// Reading a page whole, the same way on every platform.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "report.h"

namespace pagefix {

// Reads exactly `size` bytes into `buffer`, which holds at least size + 1,
// in pieces short enough that a signal is heard between them.
// `read_chunk(dest, want, got)` is the platform's read: it stores how many
// bytes it read (0 at the end of the file) or returns why it failed. Asking
// for one byte more than the length tells in the same call whether the page
// ended where it should, so a page that changed while being read is refused.
template <class ReadChunk>
Failure read_whole(char* buffer, std::size_t size, ReadChunk read_chunk) {
    std::size_t got = 0;
    for (;;) {
        std::size_t want = std::min<std::size_t>(size + 1 - got, std::size_t(8) << 20);
        std::size_t r = 0;
        if (Failure failure = read_chunk(buffer + got, want, r)) return failure;
        got += r;
        if (got > size) return std::string("File grew while being read");
        if (r == 0 || (got == size && r < want)) break;
    }
    if (got != size) return std::string("File shrank while being read");
    return std::nullopt;
}

}  // namespace pagefix
