// Reading pages whole into the one page buffer, and reading them ahead
// where they come from a disk.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "page_buffer_posix.h"
#include "page_store.h"

namespace pagefix {

class PageReader {
public:
    // Whether the folder's pages may have to come from a disk; until told
    // otherwise they may.
    void set_read_ahead(bool on) { read_ahead_ = on; }

    // A hint that the page `page` of the folder `folder` will be read soon.
    void prefetch(int folder, const PageEntry& page);

    // Reads a page opened by the POSIX store whole into the buffer, which
    // the next read reuses.
    Result<LoadedPage> read(OpenPage page);

private:
    ssize_t read_if_cached(int fd, char* dest, std::size_t want);

    PageBuffer buffer_;
    bool read_ahead_ = true;      // the folder's pages may have to come from a disk
    bool probe_refused_ = false;  // the cache alone cannot be read here
    bool read_any_ = false;       // a page has been read
    bool reads_wait_ = false;     // a page read had to wait for the disk
};

}  // namespace pagefix
