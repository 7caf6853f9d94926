// Reading a page whole, the same way on every platform.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "page_piece.h"

namespace pagefix {

// Reads exactly `size` bytes into `buffer`, which holds at least size + 1,
// in pieces short enough that a signal is heard between them.
// `read_chunk(dest, want, got)` is the platform's read: it stores how many
// bytes it read (0 at the end of the file) or returns why it failed. Asking
// for one byte more than the length tells in the same call whether the page
// ended where it should, so a page that changed while being read is refused.
template <class ReadChunk>
std::optional<std::string> read_whole(char* buffer, std::size_t size, ReadChunk read_chunk) {
    std::size_t got = 0;
    for (;;) {
        std::size_t want = std::min<std::size_t>(size + 1 - got, page_piece_bytes);
        std::size_t r = 0;
        if (std::optional<std::string> failure = read_chunk(buffer + got, want, r)) return failure;
        got += r;
        if (got > size) return std::string("File grew while being read");
        if (r == 0 || (got == size && r < want)) break;
    }
    if (got != size) return std::string("File shrank while being read");
    return std::nullopt;
}

// A page is held whole in memory with one byte beyond it: one whose length
// leaves no room for that cannot be read.
inline std::optional<std::string> too_large_to_hold(std::uint64_t size) {
    if (size >= SIZE_MAX) return std::string("File too large to hold in memory");
    return std::nullopt;
}

// Why a page is left as it is where its buffer could not be had.
inline constexpr const char* no_memory_for_page = "Not enough memory to hold the page";

}  // namespace pagefix
