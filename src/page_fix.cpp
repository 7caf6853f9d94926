#include "page_fix.h"

#include <array>
#include <cstdint>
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
// is a suffix of another). Replacing all three in one sweep therefore gives
// the same bytes as one full pass per marker, in order.
constexpr std::array<Marker, 3> markers{{
    {"ILBRK", "<br> "},
    {"GTSS", ">   "},
    {"LTSS", "   <"},
}};

// The sweep looks at the last byte of each marker: 'K' ends "ILBRK", 'S'
// ends "GTSS" and "LTSS". It also stops at the first zero byte, so that one
// pass over the page both finds the end of its text and replaces the markers.
// Eight bytes are tested at a time; only a word that holds one of these three
// bytes is looked at byte by byte.
using Word = std::uint64_t;
constexpr Word low_bits = 0x7f7f7f7f7f7f7f7fULL;
constexpr Word every_byte = 0x0101010101010101ULL;

// The high bit of each byte of `w` that is zero, and no other bit.
constexpr Word zero_bytes(Word w) { return ~(((w & low_bits) + low_bits) | w | low_bits); }

constexpr Word candidate_bytes(Word w) {
    return zero_bytes(w) | zero_bytes(w ^ (every_byte * 'K')) | zero_bytes(w ^ (every_byte * 'S'));
}

bool ends_with(const char* text, std::size_t end, std::string_view marker) {
    return end + 1 >= marker.size() &&
           std::memcmp(text + end + 1 - marker.size(), marker.data(), marker.size()) == 0;
}

// Replaces the marker that ends at text[i], if any.
void replace_marker_ending_at(char* text, std::size_t i) {
    for (const Marker& m : markers) {
        if (text[i] == m.text.back() && ends_with(text, i, m.text)) {
            std::memcpy(text + i + 1 - m.text.size(), m.replacement.data(), m.replacement.size());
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

// Handles the candidates of the word at text[at]: each set high bit of
// `candidates` stands for a zero byte, a 'K' or an 'S' there. Returns the
// offset of a zero byte, or nothing.
std::optional<std::size_t> sweep_word(char* text, std::size_t at, Word candidates) {
#if defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    for (; candidates != 0; candidates &= candidates - 1) {
        std::size_t i = at + static_cast<std::size_t>(__builtin_ctzll(candidates)) / 8;
        if (text[i] == '\0') return i;
        replace_marker_ending_at(text, i);
    }
    return std::nullopt;
#else
    (void)candidates;
    std::size_t end = sweep_bytes(text, at, at + sizeof(Word));
    if (end < at + sizeof(Word)) return end;
    return std::nullopt;
#endif
}

// Replaces every marker in front of the first zero byte; returns the length
// of that text.
std::size_t replace_markers(char* page, std::size_t size) {
    std::size_t i = 0;
    for (; size - i >= sizeof(Word); i += sizeof(Word)) {
        Word w;
        std::memcpy(&w, page + i, sizeof w);
        if (Word candidates = candidate_bytes(w)) {
            if (auto zero = sweep_word(page, i, candidates)) return *zero;
        }
    }
    return sweep_bytes(page, i, size);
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
