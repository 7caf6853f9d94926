// How much of a page's bytes one read or write asks for at most.
#pragma once

#include <cstddef>

namespace pagefix {

// Short enough that a stop, or a session that is closing, is heard between
// two pieces of a large page; long enough that a piece costs little.
inline constexpr std::size_t page_piece_bytes = std::size_t(8) << 20;

}  // namespace pagefix
