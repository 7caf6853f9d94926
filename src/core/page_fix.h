// The byte transform at the heart of pagefix: no I/O, no allocation.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pagefix {

// The style sheet that goes in after the closing title tag. Bare line feeds,
// whatever line ends the page itself uses.
inline constexpr std::string_view style_block =
    "<style type=\"text/css\">\n"
    "<!--\n"
    "body         { font-family: Verdana; font-size: 10pt }\n"
    "td           { font-family: Verdana; font-size: 10pt }\n"
    "a            { font-weight: bold }\n"
    "-->\n"
    "</style>\n";
static_assert(style_block.size() == 187);

// Replaces the markers of a page in place and finds where the style block
// goes. Only the text before the first zero byte is searched; the page
// keeps its length. Returns the offset at which the style block is to be
// written (directly after the first closing title tag of a head anchor), or
// nothing when the page has no anchor.
std::optional<std::size_t> fix_page(char* page, std::size_t size);

// The whole new content of a page: the fixed bytes with the style block in
// place. For tests and small callers; the tool itself writes around the block.
std::string fixed_page(std::string_view page);

}  // namespace pagefix
