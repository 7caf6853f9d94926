#include "page_fix.h"

#include <array>
#include <cstring>

namespace pagefix {
namespace {

struct Marker {
    std::string_view text;
    std::string_view replacement;
};

// Every replacement has the length of its marker. The markers are made of
// capital letters only and their replacements hold none, so no replacement
// ever forms a marker, and no two markers can overlap (none has a prefix that
// is a suffix of another). Replacing all three in one left-to-right sweep
// therefore gives the same bytes as one full pass per marker, in order.
constexpr std::array<Marker, 3> markers{{
    {"ILBRK", "<br> "},
    {"GTSS", ">   "},
    {"LTSS", "   <"},
}};

constexpr std::size_t window = 4;  // the shortest marker

// Skip table for the sweep, keyed by the last byte of a 4-byte window: how
// far the window may move before it could hold the start of a marker. Zero
// means a marker may start at the window's first byte: compare there.
struct SkipTable {
    std::array<unsigned char, 256> shift{};

    constexpr SkipTable() {
        for (auto& s : shift) s = window;
        for (const Marker& m : markers) {
            for (std::size_t j = 0; j < window; ++j) {
                auto c = static_cast<unsigned char>(m.text[j]);
                auto s = static_cast<unsigned char>(window - 1 - j);
                if (s < shift[c]) shift[c] = s;
            }
        }
    }
};
constexpr SkipTable skip_table;

// The marker that starts at text[i], if any.
const Marker* marker_at(const char* text, std::size_t i, std::size_t len) {
    for (const Marker& m : markers) {
        if (len - i >= m.text.size() &&
            std::memcmp(text + i, m.text.data(), m.text.size()) == 0) {
            return &m;
        }
    }
    return nullptr;
}

void replace_markers(char* text, std::size_t len) {
    std::size_t i = 0;
    while (len - i >= window) {
        auto shift = skip_table.shift[static_cast<unsigned char>(text[i + window - 1])];
        if (shift != 0) {
            i += shift;
            continue;
        }
        if (const Marker* m = marker_at(text, i, len)) {
            std::memcpy(text + i, m->replacement.data(), m->replacement.size());
            i += m->text.size();
        } else {
            ++i;
        }
    }
}

std::optional<std::size_t> find(const char* text, std::size_t len, std::string_view what) {
#if defined(__GLIBC__)
    // glibc's memmem skips ahead; a first-byte scan stops at every '<'.
    const void* hit = memmem(text, len, what.data(), what.size());
    if (hit == nullptr) return std::nullopt;
    return static_cast<std::size_t>(static_cast<const char*>(hit) - text);
#else
    std::size_t at = std::string_view(text, len).find(what);
    if (at == std::string_view::npos) return std::nullopt;
    return at;
#endif
}

// The two head anchors, tried in this order; the style block goes in behind
// the closing title tag, that is, 8 bytes into the anchor.
constexpr std::string_view lower_anchor = "</title></head>";
constexpr std::string_view upper_anchor = "</TITLE></HEAD>";
constexpr std::size_t title_tag_size = 8;

}  // namespace

std::optional<std::size_t> fix_page(char* page, std::size_t size) {
    // Searching ends at the first zero byte; the bytes behind it are kept.
    const auto* zero = static_cast<const char*>(std::memchr(page, '\0', size));
    std::size_t len = zero ? static_cast<std::size_t>(zero - page) : size;
    replace_markers(page, len);
    auto anchor = find(page, len, lower_anchor);
    if (!anchor) anchor = find(page, len, upper_anchor);
    if (!anchor) return std::nullopt;
    return *anchor + title_tag_size;
}

std::string fixed_page(std::string_view page) {
    std::string text(page);
    auto at = fix_page(text.data(), text.size());
    if (at) text.insert(*at, style_block);
    return text;
}

}  // namespace pagefix
