#include "windows_paths.h"

#include <array>

namespace pagefix {
namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// ASCII only: other letters pass unchanged, so device names match in any ASCII case and nothing
// more.
wchar_t upper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

// The device a last name opens, upper-cased: the part before its first dot
// or colon, without trailing spaces.
std::optional<std::wstring> device_name(std::wstring_view name) {
    // With no dot or colon, find_first_of gives npos and substr keeps the whole name; "con .txt"
    // becomes "con ", then "CON".
    std::wstring base(name.substr(0, name.find_first_of(L".:")));
    while (!base.empty() && base.back() == L' ') base.pop_back();
    for (wchar_t& c : base) c = upper(c);
    static const std::array<std::wstring_view, 6> plain = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
    for (std::wstring_view device : plain) {
        if (base == device) return base;
    }
    // COM1-9 and LPT1-9, and with the superscript digits ¹²³.
    static constexpr std::wstring_view digits = L"123456789\u00b9\u00b2\u00b3";
    // Exactly four characters, so COM10 is no device; a superscript digit is left as it is by
    // upper and found in digits.
    if (base.size() == 4 && (base.compare(0, 3, L"COM") == 0 || base.compare(0, 3, L"LPT") == 0) &&
        digits.find(base[3]) != std::wstring_view::npos) {
        return base;
    }
    return std::nullopt;
}

// A character that no Windows name may hold: a path with one names nothing,
// and the system says so (ERROR_INVALID_NAME). A batch file's "..\my site\"
// passes its closing quote on, and what follows it in the same argument.
bool holds_no_name(std::wstring_view names) {
    for (wchar_t c : names) {
        // Every C0 control counts as well, tab included.
        if (c < 0x20 || std::wstring_view(L"\"<>|*?").find(c) != std::wstring_view::npos) return true;
    }
    return false;
}

}  // namespace

std::wstring_view folded_name(std::wstring_view name) {
    // A name of only dots and spaces folds to empty, as ". ." does.
    std::size_t end = name.find_last_not_of(L". ");
    return end == std::wstring_view::npos ? std::wstring_view() : name.substr(0, end + 1);
}

std::optional<Misreading> misread_name(std::wstring_view path) {
    if (path.substr(0, 4) == L"\\\\?\\") return std::nullopt;
    std::size_t at = 0;
    bool devices = true;
    // After a leading double separator, device names are not checked, and the two names that
    // follow are skipped as the root.
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        // \\server\share or \\.\C:, two names that are the root's.
        devices = false;
        at = 2;
        for (int i = 0; i < 2; ++i) {
            while (at < path.size() && !is_separator(path[at])) ++at;
            while (at < path.size() && is_separator(path[at])) ++at;
        }
    } else if (path.size() >= 2 && path[1] == L':') {
        // A drive letter and colon are skipped; a relative path is looked at from its first
        // character.
        at = 2;
    }
    // Checked once over every name after the root: such a path fails outright, so a misreading
    // would only mislead.
    if (holds_no_name(path.substr(at))) return std::nullopt;
    while (at < path.size()) {
        while (at < path.size() && is_separator(path[at])) ++at;
        std::size_t end = at;
        while (end < path.size() && !is_separator(path[end])) ++end;
        std::wstring_view name = path.substr(at, end - at);
        bool last = end == path.size();
        at = end;
        // Empty names from doubled separators, and . and .., are passed over even as the last
        // name.
        if (name.empty() || name == L"." || name == L"..") continue;
        if (last && devices) {
            // The device is looked for in the folded name, so "nul. " reads as NUL.
            if (std::optional<std::wstring> device = device_name(folded_name(name))) {
                return Misreading{Misreading::device, std::wstring(name), *device};
            }
        }
        // A name before a separator loses only one trailing dot ("a.." reads "a."); the last loses
        // every trailing dot and space.
        std::wstring_view read = last ? folded_name(name) : name.back() == L'.' ? name.substr(0, name.size() - 1) : name;
        // Stops at the first name that differs; read may be empty, which misread_reason words as
        // no name at all.
        if (read != name) return Misreading{Misreading::trailing, std::wstring(name), std::wstring(read)};
    }
    return std::nullopt;
}

bool network_path(std::wstring_view path) {
    if (path.size() < 2 || !is_separator(path[0]) || !is_separator(path[1])) return false;
    bool device_space = path.size() >= 4 && (path[2] == L'.' || path[2] == L'?') && is_separator(path[3]);
    if (!device_space) return true;
    std::wstring_view rest = path.substr(4);
    return rest.size() >= 4 && upper(rest[0]) == L'U' && upper(rest[1]) == L'N' && upper(rest[2]) == L'C' &&
           is_separator(rest[3]);
}

std::string misread_reason(Misreading::Kind kind, std::string_view written, std::string_view read) {
    std::string reason = "Windows reads the name \"" + std::string(written) + "\" ";
    if (kind == Misreading::device) {
        reason += "as the device " + std::string(read);
    } else if (read.empty()) {
        reason += "as no name at all";
    } else {
        reason += "as \"" + std::string(read) + "\"";
    }
    return reason + "; a full path that begins with \\\\?\\ reaches the folder as it is named";
}

std::vector<NameOnWay> names_on_way(std::wstring_view path) {
    std::vector<NameOnWay> names;
    constexpr std::wstring_view verbatim = L"\\\\?\\", unc = L"UNC\\";
    // Only verbatim paths are split; any other gives an empty list.
    if (path.substr(0, verbatim.size()) != verbatim) return names;
    std::size_t at = verbatim.size();
    // The root: a drive (C:) or a volume, or UNC and its server and share.
    int root_names = path.substr(at, unc.size()) == unc ? 3 : 1;
    for (int i = 0; i < root_names && at < path.size(); ++i) {
        std::size_t end = path.find(L'\\', at);
        // A root with no separator after it ends the walk with no names.
        at = end == std::wstring_view::npos ? path.size() : end + 1;
    }
    while (at < path.size()) {
        std::size_t end = path.find(L'\\', at);
        if (end == std::wstring_view::npos) end = path.size();
        // Doubled separators give no name; folder keeps its trailing separator, so "\\?\C:\a\b"
        // gives ("\\?\C:\", "a") and ("\\?\C:\a\", "b").
        if (end > at) names.push_back({std::wstring(path.substr(0, at)), std::wstring(path.substr(at, end - at))});
        at = end + 1;
    }
    return names;
}

std::optional<std::string> unclear_name(std::string_view name, NameMatches matches) {
    // Several exact entries leave the name unclear whatever the case-blind count says.
    if (matches.exact > 1) {
        return "the name \"" + std::string(name) +
               "\" on its way is listed more than once in its folder, and which one is meant cannot be told";
    }
    // One exact entry settles the name even if others differ only in case; with none exact, a
    // single case-blind entry is still certain.
    if (matches.exact == 0 && matches.ignoring_case > 1) {
        return "the name \"" + std::string(name) +
               "\" on its way answers to several names that differ only in letter case; give it as it is written";
    }
    return std::nullopt;
}

}  // namespace pagefix
