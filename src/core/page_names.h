// Which names are pages and in which order they are handled; and which name
// a page is replaced through, where names can mislead: Windows'
// path rules drop a name's trailing dots and spaces, and Wine, which shows
// a Linux folder to Windows programs, drops them too from the paths it
// reports, shows a Unix link as a plain file, and lists names that it cannot
// map to Windows text under one same name. Pure rules, on the names and on
// what opening them told.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_identity.h"
#include "windows_paths.h"

namespace pagefix {

// Where the platform's own search does not decide: a page is a name that
// ends in ".htm" in any letter case and does not begin with a dot (hidden
// files are not pages).
bool is_page_name(std::string_view name);

// What Windows' own search for "*.htm" returns (FindFirstFileExW): a name
// whose long form, or 8.3 short form where it has one, ends in ".htm" in any
// letter case. A short name keeps only the first three letters of the last
// ending, so a.html is found by A~1.HTM; a leading dot hides nothing.
bool matches_page_search(std::wstring_view name, std::wstring_view short_name);

// The order in which pages are handled where the platform does not give
// one: byte order of the names, as strcmp sorts, so that every run says the
// same. Returns the positions of `names` in that order.
std::vector<std::size_t> page_order(const std::vector<std::string>& names);

// Why a file of this kind is not a page; nothing for a regular file.
std::optional<std::string> not_a_page(EntryKind kind);

// Whether opening a listed name gave another file than the one listed
// under it (Wine opens one file for two names that differ in letter case
// where it cannot map them to Windows text). Only where the listing told
// the file's number (0 and all ones tell none), and not for a link, which
// leads to another file by design. A file that this run wrote in place of
// the one listed is that file still: `replaced` is, for a file the run
// wrote, the number of the file it replaced (a name that Wine shows as a
// plain file may be a Unix link to a page rewritten before it).
bool opens_another_file(EntryKind kind, std::uint64_t listed, std::uint64_t opened,
                        std::optional<std::uint64_t> replaced);

// What a folder listing says about one of its names.
struct NameClash {
    bool repeated = false;             // another entry has this very name
    std::vector<std::size_t> aliases;  // other entries that fold to the same name
};

// For each listed name, the other listed names that a path could confuse
// with it.
std::vector<NameClash> name_clashes(const std::vector<std::wstring>& names);

// What the system said about a page opened by its listed name.
struct NameEvidence {
    bool repeated = false;          // the listing gave this very name to another file too
    bool final_is_listed = false;   // the path the system reports for the open file is the listed
                                    // name, in the page's folder
    bool final_is_folded = false;   // ...or the listed name without its trailing dots and spaces
    bool final_leads_here = false;  // opening that reported path gives the very file that was read
    bool alias_leads_here = false;  // opening another name that folds like this one gives it too
    bool other_file = false;        // the name opened another file than the one listed (opens_another_file)
};

enum class ReplaceThrough {
    listed_name,  // the page is the file itself
    final_name,   // the page is a link; its file is replaced under the reported path
    none,         // no name can be trusted: the page is left as it is
};

struct ReplaceDecision {
    ReplaceThrough through = ReplaceThrough::none;
    std::string reason;  // why, when no name can be trusted
};

// The name to replace a page through. A name is used only where it leads to
// the file that was read and cannot be a link to it: two names that fold
// alike and lead to one file are a link and its target, and nothing tells
// which is which.
ReplaceDecision replace_through(const NameEvidence& evidence);

}  // namespace pagefix
