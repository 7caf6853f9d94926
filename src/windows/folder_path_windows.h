// The paths of the pages' folder: as Windows takes them as they are, as the
// system resolves them, and as a failure shows them.
#pragma once

#include <windows.h>

#include <string>

#include "report.h"

namespace pagefix {

// A full path as a path that Windows takes as it is: a page named con.htm
// is a file, not the console, and no MAX_PATH limit applies.
std::wstring verbatim_folder(std::wstring path);

// The current folder, asked once per run.
Result<std::wstring> current_folder();

// The path under which the system knows an open file, with every link
// on the way resolved; returns 0 or the error.
DWORD final_path(HANDLE file, std::wstring& path);

// The folder part of a full path, with its trailing separator.
std::wstring folder_of(const std::wstring& path);

// A folder as a failure names it: C:\site.
std::string shown_folder(const std::wstring& folder);

}  // namespace pagefix
