/*
 * Reads a page opened by the Windows store whole into one buffer that only grows. The LoadedPage
 * returned points into that buffer, so the next read overwrites it.
 */
#include "page_reader_windows.h"

#include <windows.h>

#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "open_page_windows.h"
#include "read_whole.h"
#include "windows_text.h"

namespace pagefix {

Result<LoadedPage> PageReader::read(OpenPage page) {
    // The cast holds only for pages opened by the Windows store, whose handle is a PageState.
    PageState& state = static_cast<PageState&>(page.handle());
    std::uint64_t length = file_size(state.facts.info);
    if (Failure failure = too_large_to_hold(length)) return *failure;
    std::size_t n = static_cast<std::size_t>(length);
    // One byte more than the page is reserved. The old buffer is freed and capacity_ zeroed before
    // allocating, so a failed allocation leaves no stale size behind.
    if (capacity_ < n + 1) {
        buffer_.reset();
        capacity_ = 0;
        buffer_.reset(new (std::nothrow) char[n + 1]);
        if (!buffer_) return std::string(no_memory_for_page);
        capacity_ = n + 1;
    }
    HANDLE file = state.file.get();
    Failure failure = read_whole(buffer_.get(), n, [file](char* dest, std::size_t want, std::size_t& got) -> Failure {
        DWORD r = 0;
        if (!ReadFile(file, dest, static_cast<DWORD>(want), &r, nullptr)) {
            return step_failed("cannot read", GetLastError());
        }
        got = r;
        return std::nullopt;
    });
    if (failure) return *failure;
    return LoadedPage(std::move(page), buffer_.get(), n);
}

}  // namespace pagefix
