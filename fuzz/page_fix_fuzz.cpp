// libFuzzer target: the fast transform must make the same bytes as the plain
// one-search-at-a-time rendering of the rules, on any input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "page_fix.h"
#include "reference_fix.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A buffer of exactly the page's size, so that AddressSanitizer catches
    // any read or write past its end.
    std::unique_ptr<char[]> page(new char[size ? size : 1]);
    if (size) std::memcpy(page.get(), data, size);
    auto at = pagefix::fix_page(page.get(), size);

    std::string fast(page.get(), size);
    if (at) {
        if (*at > size) std::abort();
        fast.insert(*at, pagefix::style_block);
    }
    std::string plain = reference_fixed_page(std::string(reinterpret_cast<const char*>(data), size));
    if (fast != plain) std::abort();
    return 0;
}
