// How Windows reads a path that is not given as it is: its path rules drop
// a trailing dot from each name that a separator follows and every trailing
// dot and space from the last name, and they open a device where the last
// name is a device's. A folder whose name those rules change cannot be
// reached by that path; a path that begins with \\?\ is taken as it is.
// Nor can a folder whose name, or a name on whose path, Wine may take for
// another's. Pure rules, on the text and on what the listings say.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pagefix {

// A name as Windows' path rules read it at the end of a path: without
// trailing dots and spaces.
std::wstring_view folded_name(std::wstring_view name);

// A name of a path that Windows reads otherwise than it is written.
struct Misreading {
    enum Kind { trailing, device };
    Kind kind = trailing;
    std::wstring written;  // the name in the path
    std::wstring read;     // what Windows reads: the shorter name, or the device (CON)
};

// The first name of `path` that Windows would read otherwise; nothing where
// each is read as written. `.` and `..` are not names, and the root (C:,
// \\server\share, \\.\C:) is not looked at. Device names count only as the
// last name of a path on a drive (not after \\ or \\.\), as the system
// itself checks them: CON, PRN, AUX, NUL, COM1-9, LPT1-9 (and with ¹²³),
// CONIN$ and CONOUT$, in any letter case, with any ending (CON.x) and
// trailing spaces. A path that holds a character no name may hold (" < > |
// * ? and the controls) names nothing, however Windows would read it: it
// has no misreading either.
std::optional<Misreading> misread_name(std::wstring_view path);

// Whether a path leads to a share on the network (\\server\share, and
// \\?\UNC\server\share or \\.\UNC\...), rather than to a drive or a
// device. Wine, which has no network, answers such a path as it answers a
// device's (ERROR_BAD_DEV_TYPE): there is no folder behind it.
bool network_path(std::wstring_view path);

// Why the folder cannot be entered, after "cannot enter the folder: ", with
// what the user can do; the names in UTF-8.
std::string misread_reason(Misreading::Kind kind, std::string_view written, std::string_view read);

// A name on the way to a folder, and the folder that holds it.
struct NameOnWay {
    std::wstring folder;  // \\?\...\, with a trailing separator
    std::wstring name;
};

// The names of a full path that begins with \\?\, each with its folder,
// after the path's root (\\?\C:\, \\?\UNC\server\share\).
std::vector<NameOnWay> names_on_way(std::wstring_view path);

// How many entries of a folder's listing answer to a name on the way: bear
// it as their long or 8.3 short name exactly, or ignoring letter case.
struct NameMatches {
    std::size_t exact = 0;
    std::size_t ignoring_case = 0;
};

// Why a name on the way may lead to another folder than the one meant, after
// "cannot enter the folder: "; nothing where it leads to one for certain.
// Wine lists every name that it cannot map to Windows text (bytes that are
// not UTF-8) under one same name, and opens the first entry that answers
// ignoring letter case where none answers exactly: the folder it enters by
// such a name may be any of them. The name in UTF-8.
std::optional<std::string> unclear_name(std::string_view name, NameMatches matches);

}  // namespace pagefix
