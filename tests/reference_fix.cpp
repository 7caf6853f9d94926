#include "reference_fix.h"

#include <cstring>

#include "page_fix.h"

namespace {

// One marker pass: find the first occurrence, overwrite it, search again
// from where the replacement begins, until none is left.
void replace_all(char* text, const char* marker, const char* replacement) {
    char* at = text;
    while ((at = std::strstr(at, marker)) != nullptr) {
        std::memcpy(at, replacement, std::strlen(replacement));
    }
}

}  // namespace

std::string reference_fixed_page(const std::string& page) {
    std::string buffer = page;  // zero-terminated after its content
    char* text = buffer.data();
    replace_all(text, "ILBRK", "<br> ");
    replace_all(text, "GTSS", ">   ");
    replace_all(text, "LTSS", "   <");
    const char* anchor = std::strstr(text, "</title></head>");
    if (anchor == nullptr) anchor = std::strstr(text, "</TITLE></HEAD>");
    if (anchor == nullptr) return buffer;
    std::size_t split = static_cast<std::size_t>(anchor - text) + 8;
    return buffer.substr(0, split) + std::string(pagefix::style_block) + buffer.substr(split);
}
