// The pages' folder: held open from the start and listed through that
// handle; its paths (as Windows takes them as they are, resolved, and as a
// failure shows them).
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "handle_windows.h"
#include "report.h"

namespace pagefix {

// A full path as a path that Windows takes as it is: a page named con.htm
// is a file, not the console, and no MAX_PATH limit applies.
std::wstring verbatim_folder(std::wstring path);

// The folder a run works in. It is opened once, and what is listed is what
// was opened; its pages are opened, made and renamed through `path`, which
// was checked to lead to that very folder.
struct RunFolder {
    Handle handle;      // the folder itself, open to be listed
    std::wstring path;  // \\?\C:\...\, with a trailing separator
};

// Opens the folder that `name` names (an argument, or "." for the current
// folder) and finds its full path: as it is where it begins with \\?\, else
// as Windows makes it full. That path must lead to the folder opened (same
// volume serial and file index): Wine opens \\?\...\site. yet reports the
// path of another folder, site, or of none. And each name on that path must
// answer to one entry of its folder's listing (unclear_name): Wine enters
// one of several folders by a name that it lists for each of them.
Result<RunFolder> open_run_folder(const std::wstring& name);

// The folder that enter_folder() opened, kept for the run's store.
void keep_entered_folder(RunFolder folder);

// That folder, handed over once; where none was entered, the current one.
Result<RunFolder> take_run_folder();

// One entry of a folder's listing.
struct FolderEntry {
    std::wstring_view name;
    std::wstring_view short_name;  // its 8.3 name, where it has one
    DWORD attributes = 0;
    std::uint64_t file = 0;  // its file index, as the file system lists it (0 where it tells none)
};

// Every entry of the folder open as `folder`, read through that handle in
// the file system's order; returns 0 or the error.
DWORD list_folder(HANDLE folder, const std::function<void(const FolderEntry&)>& each);

// The path under which the system knows an open file, with every link
// on the way resolved; returns 0 or the error.
DWORD final_path(HANDLE file, std::wstring& path);

// The folder part of a full path, with its trailing separator.
std::wstring folder_of(const std::wstring& path);

// A folder as a failure names it: C:\site.
std::string shown_folder(const std::wstring& folder);

}  // namespace pagefix
