#include "page_fix.h"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pagefix {
namespace {

struct Marker {
    std::string_view text;
    std::string_view replacement;
};

// Every replacement has the length of its marker. The markers are made of
// capital letters only and their replacements hold none, so no replacement
// ever forms a marker, and no two markers can overlap (none has a prefix that
// is a suffix of another). Replacing all three in one sweep therefore gives
// the same bytes as one full pass per marker, in order.
constexpr std::array<Marker, 3> markers{{
    {"ILBRK", "<br> "},
    {"GTSS", ">   "},
    {"LTSS", "   <"},
}};

// Replaces the marker that ends at text[i], if any. Called for every 'K' and
// 'S' of a page, so the comparisons are plain loads rather than calls.
void replace_marker_ending_at(char* text, std::size_t i) {
    for (const Marker& m : markers) {
        std::size_t n = m.text.size();
        if (text[i] == m.text[n - 1] && i + 1 >= n &&
            std::memcmp(text + i + 1 - n, m.text.data(), n - 1) == 0) {
            std::memcpy(text + i + 1 - n, m.replacement.data(), n);
            return;
        }
    }
}

// Looks at text[from, to) byte by byte. Returns the offset of a zero byte
// there, or `to`.
std::size_t sweep_bytes(char* text, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        char c = text[i];
        if (c == '\0') return i;
        if (c == 'K' || c == 'S') replace_marker_ending_at(text, i);
    }
    return to;
}

// Replaces every marker before the first zero byte; returns the length
// of that text. The sweep looks for the last byte of each marker ('K' ends
// "ILBRK", 'S' ends "GTSS" and "LTSS") and for the zero byte, so that one
// pass over the page does both.
#if defined(__SSE2__)
// Sixteen bytes are tested at a time; only the bytes that are zero, 'K' or
// 'S' are looked at more closely.
std::size_t replace_markers(char* page, std::size_t size) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i k = _mm_set1_epi8('K');
    const __m128i s = _mm_set1_epi8('S');
    std::size_t i = 0;
    for (; size - i >= 16; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(page + i));
        __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(v, zero),
                                    _mm_or_si128(_mm_cmpeq_epi8(v, k), _mm_cmpeq_epi8(v, s)));
        // A replacement only writes bytes before its candidate, so the
        // later candidates of the block stay valid.
        for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits)); mask != 0; mask &= mask - 1) {
            std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
            if (page[at] == '\0') return at;
            replace_marker_ending_at(page, at);
        }
    }
    return sweep_bytes(page, i, size);
}
#else
std::size_t replace_markers(char* page, std::size_t size) { return sweep_bytes(page, 0, size); }
#endif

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

// The two head anchors, tried in this order; the style block goes in after
// the closing title tag, that is, 8 bytes into the anchor.
constexpr std::string_view lower_anchor = "</title></head>";
constexpr std::string_view upper_anchor = "</TITLE></HEAD>";
constexpr std::size_t title_tag_size = 8;

}  // namespace

std::optional<std::size_t> fix_page(char* page, std::size_t size) {
    // Searching ends at the first zero byte; the bytes after it are kept.
    std::size_t len = replace_markers(page, size);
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
