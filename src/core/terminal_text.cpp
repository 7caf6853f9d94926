#include "terminal_text.h"

namespace pagefix {

namespace {

// The code point of a UTF-8 sequence whose bytes have the right shape.
char32_t code_point(std::string_view sequence) {
    auto byte = [&sequence](std::size_t at) { return static_cast<unsigned char>(sequence[at]); };
    if (sequence.size() == 1) return byte(0);
    char32_t value = byte(0) & (0x7F >> sequence.size());
    for (std::size_t k = 1; k < sequence.size(); ++k) value = value << 6 | (byte(k) & 0x3F);
    return value;
}

// The length of the UTF-8 sequence that starts at text[i], or 0 when the
// bytes there are not one. An overlong form (a control in disguise), a
// surrogate or a value beyond U+10FFFF is not one.
std::size_t utf8_length(std::string_view text, std::size_t i) {
    auto byte = [&text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    unsigned char lead = byte(i);
    std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    }
    static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    char32_t c = code_point(text.substr(i, n));
    if (c < least[n] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return 0;
    return n;
}

// Characters beyond ASCII that a terminal acts on instead of showing: the
// C1 controls (CSI among them), and the bidirectional controls, which
// reorder what follows them so that a name can pass for another.
bool is_hidden_control(char32_t c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

void append_hex(std::string& out, unsigned char byte) {
    static const char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 15];
}

}  // namespace

std::string escaped_for_terminal(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size();) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        std::size_t n = utf8_length(line, i);
        if (n == 0) {
            append_hex(out, c);  // not UTF-8: a terminal may take it for a control
            ++i;
        } else if (n == 1 && (c < 0x20 || c == 0x7F)) {
            switch (c) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default: append_hex(out, c);
            }
            ++i;
        } else if (is_hidden_control(code_point(line.substr(i, n)))) {
            for (std::size_t k = 0; k < n; ++k) append_hex(out, static_cast<unsigned char>(line[i + k]));
            i += n;
        } else {
            out.append(line.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace pagefix
