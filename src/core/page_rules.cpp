#include "page_rules.h"

#include <algorithm>
#include <numeric>

namespace pagefix {

bool is_page_name(std::string_view name) {
    constexpr std::string_view ending = ".htm";
    if (name.size() <= ending.size() || name.front() == '.') return false;
    std::string_view tail = name.substr(name.size() - ending.size());
    return std::equal(tail.begin(), tail.end(), ending.begin(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
    });
}

bool same_written_file(const FileMark& written, const FileMark& found) {
    if (!written.known || !found.known) return true;
    if (written.generation && found.generation && *written.generation != *found.generation) return false;
    if (written.size != found.size) return false;
    if (written.changed_by) return !(found.changed < written.changed) && !(*written.changed_by < found.changed);
    return written.changed == found.changed;
}

NameIndex::NameIndex(const std::vector<std::optional<FileId>>& names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i]) positions_[*names[i]].push_back(i);
    }
}

std::vector<std::size_t> NameIndex::later(std::size_t index, FileId file) const {
    auto it = positions_.find(file);
    if (it == positions_.end()) return {};
    auto after = std::upper_bound(it->second.begin(), it->second.end(), index);
    return {after, it->second.end()};
}

bool is_temporary_name(std::string_view name) {
    constexpr std::string_view start = ".pagefix-";
    constexpr std::size_t letters = 12;
    if (name.size() != start.size() + letters + 4 || name.substr(0, start.size()) != start) return false;
    std::string_view ending = name.substr(start.size() + letters);
    if (ending != ".tmp" && ending != ".old") return false;
    std::string_view random = name.substr(start.size(), letters);
    return std::all_of(random.begin(), random.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
}

bool is_run_output(const std::vector<FileId>& outputs, FileId file) {
    return std::any_of(outputs.begin(), outputs.end(), [&file](const FileId& output) {
        return output == file || (output.device == unknown_device && output.file == file.file);
    });
}

std::vector<std::size_t> page_order(const std::vector<std::string>& names) {
    std::vector<std::size_t> order(names.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    // std::string compares as unsigned bytes, as strcmp does.
    std::stable_sort(order.begin(), order.end(),
                     [&names](std::size_t a, std::size_t b) { return names[a] < names[b]; });
    return order;
}

ClassRights kept_rights(ClassRights page, const OwnerChange& change) {
    ClassRights kept = page;
    if (!change.owner_kept) {
        kept.owner = change.runner_had & 07;
        kept.group &= page.owner;  // the page's owner may be in the group now
        kept.others &= page.owner;
    }
    if (!change.group_kept) {
        // Members of the page's group, and its owner if that changed too,
        // may be in the new group or among others now.
        kept.group = change.new_group_had & page.group & (change.owner_kept ? 07u : page.owner);
        kept.others &= page.group;
    }
    return kept;
}

unsigned kept_mode(unsigned page_mode, const OwnerChange& change) {
    ClassRights page{(page_mode >> 6) & 07, (page_mode >> 3) & 07, page_mode & 07};
    ClassRights kept = kept_rights(page, change);
    unsigned special = page_mode & 07000;
    if (!change.owner_kept) special &= ~04000u;
    if (!change.group_kept) special &= ~02000u;
    return special | kept.owner << 6 | kept.group << 3 | kept.others;
}

bool same_state(const FileState& a, const FileState& b) {
    auto same_time = [](const FileTime& x, const FileTime& y) {
        return x.seconds == y.seconds && x.nanoseconds == y.nanoseconds;
    };
    return a.device == b.device && a.file == b.file && a.size == b.size && a.links == b.links && a.mode == b.mode &&
           a.owner == b.owner && a.group == b.group && same_time(a.modified, b.modified) &&
           same_time(a.changed, b.changed);
}

bool times_may_hide_a_change(FileTime changed, FileTime now) {
    // Well above any step: a tick is at most 10 ms, and FAT's 2 s are the
    // coarsest times a file system keeps. A change time in the future of
    // the clock counts as recent.
    constexpr std::int64_t ns_per_s = 1'000'000'000;
    const std::int64_t step_ns = changed.nanoseconds == 0 ? 3 * ns_per_s : ns_per_s / 10;
    std::int64_t age_s = now.seconds - changed.seconds;
    if (age_s < 0) return true;
    if (age_s > 3) return false;
    return age_s * ns_per_s + (now.nanoseconds - changed.nanoseconds) < step_ns;
}

std::string hard_link_note(std::uint64_t links, std::size_t later_pages, bool through_link) {
    std::uint64_t others = links - 1;
    std::string note = through_link ? "links to a file with " + std::to_string(links) +
                                          " hard links; the name it leads to now has a file of its own"
                                    : "has " + std::to_string(links) + " hard links; this name now has a file of its own";
    auto names = [](std::uint64_t n) { return n == 1 ? std::string("name") : std::to_string(n) + " names"; };
    if (later_pages == 0) {
        return note + ", and the other " + names(others) + (others == 1 ? " keeps" : " keep") +
               " the old content";
    }
    if (later_pages >= others) {
        return note + "; the other " + names(others) + (others == 1 ? " is a page" : " are pages") +
               " that this run comes to later";
    }
    std::uint64_t rest = others - later_pages;
    return note + "; " + std::to_string(later_pages) + " of the other names " +
           (later_pages == 1 ? "is a page" : "are pages") + " that this run comes to later, and " +
           std::to_string(rest) + (rest == 1 ? " keeps" : " keep") + " the old content";
}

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

bool write_output_now(bool buffered, std::size_t pending) { return !buffered || pending >= output_buffer_bytes; }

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
