// The one buffer that holds a page's bytes while it is fixed.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace pagefix {

// The one buffer that holds a page, reused from page to page and grown only
// when a page does not fit. It is sized to the page, so that a small page
// fits in little memory. A large one is mapped in huge pages where the
// system offers them: filling its buffer then costs one fault per 2 MiB
// instead of one per 4 KiB.
class PageBuffer {
public:
    PageBuffer() = default;
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    ~PageBuffer() { release(); }

    char* data() { return data_; }

    bool reserve(std::size_t size) {
        if (size <= capacity_) return true;
        release();
        constexpr std::size_t huge_page = std::size_t(2) << 20;
        constexpr std::size_t small_step = std::size_t(64) << 10;
        std::size_t step = size >= huge_page ? huge_page : small_step;
        if (size > SIZE_MAX - step) return false;
        std::size_t bytes = (size + step - 1) / step * step;
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
#ifdef MADV_HUGEPAGE
        if (step == huge_page) ::madvise(p, bytes, MADV_HUGEPAGE);
#endif
        data_ = static_cast<char*>(p);
        capacity_ = bytes;
        return true;
    }

private:
    void release() {
        if (data_ != nullptr) ::munmap(data_, capacity_);
        data_ = nullptr;
        capacity_ = 0;
    }

    char* data_ = nullptr;
    std::size_t capacity_ = 0;
};

}  // namespace pagefix
