// Reading pages whole into the one page buffer.
#pragma once

#include <cstddef>
#include <memory>

#include "page_store.h"

namespace pagefix {

class PageReader {
public:
    // Reads a page opened by the Windows store whole into the buffer, which
    // the next read reuses.
    Result<LoadedPage> read(OpenPage page);

private:
    std::unique_ptr<char[]> buffer_;  // reused from page to page; grows only
    std::size_t capacity_ = 0;
};

}  // namespace pagefix
