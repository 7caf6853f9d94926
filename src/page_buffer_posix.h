// The one buffer that holds a page's bytes while it is fixed.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace pagefix {

// The one buffer that holds a page, reused from page to page and grown only
// when a page does not fit. It is mapped in huge pages where the system
// offers them: filling a large page's buffer then costs one fault per 2 MiB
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
        if (size > SIZE_MAX - huge_page) return false;
        std::size_t bytes = (size + huge_page - 1) / huge_page * huge_page;
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
#ifdef MADV_HUGEPAGE
        ::madvise(p, bytes, MADV_HUGEPAGE);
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
