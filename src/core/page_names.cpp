/*
 * Pure rules about folder entries: which names count as pages and their order, which listed names
 * can be confused with one another, and which name, if any, a page's replacement may be written
 * through. name_clashes finds repeated and folded names within a listing, opens_another_file
 * compares file numbers, and replace_through turns a NameEvidence into a decision or a refusal
 * with its reason.
 */
#include "page_names.h"

#include <algorithm>
#include <map>
#include <numeric>

namespace pagefix {

bool is_page_name(std::string_view name) {
    constexpr std::string_view ending = ".htm";
    // A name no longer than the ending, such as ".htm" itself, is not a page; front() is reached
    // only once the name is known to be non-empty.
    if (name.size() <= ending.size() || name.front() == '.') return false;
    std::string_view tail = name.substr(name.size() - ending.size());
    // Only ASCII A-Z are lowered before comparing, so "INDEX.HTM" matches while "a.html" does not,
    // its last four bytes being "html".
    return std::equal(tail.begin(), tail.end(), ending.begin(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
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

bool matches_page_search(std::wstring_view name, std::wstring_view short_name) {
    auto ends_in_htm = [](std::wstring_view text) {
        constexpr std::wstring_view ending = L".htm";
        // Unlike is_page_name, a bare ".htm" and a leading dot are accepted here, and an empty
        // short name simply fails.
        if (text.size() < ending.size()) return false;
        std::wstring_view tail = text.substr(text.size() - ending.size());
        return std::equal(tail.begin(), tail.end(), ending.begin(), [](wchar_t a, wchar_t b) {
            return (a >= L'A' && a <= L'Z' ? a - L'A' + L'a' : a) == b;
        });
    };
    return ends_in_htm(name) || ends_in_htm(short_name);
}

bool opens_another_file(EntryKind kind, std::uint64_t listed, std::uint64_t opened,
                        std::optional<std::uint64_t> replaced) {
    // A link, or a listing without a usable number, gives nothing to compare, so no mismatch is
    // reported.
    if (kind == EntryKind::link || listed == 0 || listed == ~std::uint64_t(0)) return false;
    // Example: listed 5 and opened 9 is another file, unless this run wrote file 9 in place of
    // file 5, passed as replaced = 5.
    return listed != opened && replaced != listed;
}

std::vector<NameClash> name_clashes(const std::vector<std::wstring>& names) {
    std::vector<NameClash> clashes(names.size());
    std::map<std::wstring_view, std::vector<std::size_t>> by_folded;
    for (std::size_t i = 0; i < names.size(); ++i) by_folded[folded_name(names[i])].push_back(i);
    for (const auto& [folded, group] : by_folded) {
        if (group.size() < 2) continue;
        // Every ordered pair in a group is visited, so with entries X, X and Y in one group, both
        // X entries are marked repeated and list Y's index, while Y lists both X indices.
        for (std::size_t i : group) {
            for (std::size_t j : group) {
                if (i == j) continue;
                if (names[i] == names[j]) {
                    clashes[i].repeated = true;
                } else {
                    clashes[i].aliases.push_back(j);
                }
            }
        }
    }
    return clashes;
}

ReplaceDecision replace_through(const NameEvidence& e) {
    const ReplaceDecision repeated{
        ReplaceThrough::none,
        "another file of this folder is listed under the same name, and the two cannot be told apart; left as it is"};
    const ReplaceDecision ambiguous{
        ReplaceThrough::none,
        "another name of this folder leads to the same file, and which of them is a link cannot be told; "
        "left as it is"};
    const ReplaceDecision unreachable{
        ReplaceThrough::none, "the file it leads to has no name through which it can be replaced safely; left as it is"};
    // Order matters: a repeated name or another file refuses before any path evidence is looked
    // at, so a matching reported path cannot outweigh them.
    if (e.repeated) return repeated;
    if (e.other_file) return {ReplaceThrough::none, "Windows opens another file by this name; left as it is"};
    if (e.final_is_listed) return e.alias_leads_here ? ambiguous : ReplaceDecision{ReplaceThrough::listed_name, {}};
    // The reported path may be the listed name with its trailing dots and
    // spaces dropped; it is then the page's own name, unless that shorter
    // name leads to the same file, as a link to the page or from it would.
    if (e.final_is_folded) {
        return e.final_leads_here || e.alias_leads_here ? ambiguous : ReplaceDecision{ReplaceThrough::listed_name, {}};
    }
    // A reported path that is neither the listed name nor its folded form is used only when it
    // opens the very file that was read.
    return e.final_leads_here ? ReplaceDecision{ReplaceThrough::final_name, {}} : unreachable;
}

std::optional<std::string> not_a_page(EntryKind kind) {
    if (kind == EntryKind::directory) return std::string("Is a directory");
    if (kind != EntryKind::regular) return std::string("Not a regular file");
    return std::nullopt;
}

}  // namespace pagefix
