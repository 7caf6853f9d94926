/*
 * Opens the run's folder once, proves that its verbatim full path leads back to the same volume
 * serial and file index, and rejects a path with a name that could answer to more than one listing
 * entry. The opened folder is kept by keep_entered_folder and handed over once by take_run_folder.
 * list_folder walks a folder's entries through its handle. final_path, folder_of and shown_folder
 * convert between the system's verbatim paths and the form a failure shows.
 */
#include "folder_path_windows.h"

#include <optional>
#include <utility>
#include <vector>

#include "file_state_windows.h"
#include "open_page_windows.h"
#include "windows_paths.h"
#include "windows_text.h"

namespace pagefix {
namespace {

bool starts_with(const std::wstring& text, std::wstring_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The full path Windows makes of a name, by its path rules (which
// misread_name has checked leave every name as it is).
Result<std::wstring> full_path(const std::wstring& name) {
    // Starts at MAX_PATH; a too-small buffer makes the call return the size needed, terminator
    // included, so the string grows to that and the call is repeated. On success n excludes the
    // terminator, so n < size means it fit, and the resize trims the string to the path.
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n == 0) return system_message(GetLastError());
        bool fits = n < full.size();
        full.resize(n);
        if (fits) return full;
    }
}

// The folder kept by keep_entered_folder until take_run_folder hands it over; empty before and
// after.
std::optional<RunFolder> entered;

bool same_name(std::wstring_view listed, const std::wstring& name, BOOL ignore_case) {
    // An empty listed name never matches, so an entry without an 8.3 name adds nothing through its
    // short name.
    return !listed.empty() && CompareStringOrdinal(listed.data(), static_cast<int>(listed.size()), name.data(),
                                                   static_cast<int>(name.size()), ignore_case) == CSTR_EQUAL;
}

// Each name on the folder's path is looked for in the listing of the folder
// that holds it (unclear_name): Wine may have opened another folder than the
// one meant by it. A folder that cannot be listed tells nothing.
Failure unclear_name_on_way(const std::wstring& path) {
    for (const NameOnWay& step : names_on_way(path)) {
        Handle holder(CreateFileW(step.folder.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        // A folder on the way that cannot be opened, or listed, is skipped and counts neither for
        // nor against the name.
        if (!holder.valid()) continue;
        NameMatches matches;
        DWORD error = list_folder(holder.get(), [&](const FolderEntry& entry) {
            // Each entry adds at most one to each tally, even where both its long and short names
            // match, because the two tests are joined before being added.
            matches.exact += same_name(entry.name, step.name, FALSE) || same_name(entry.short_name, step.name, FALSE);
            matches.ignoring_case +=
                same_name(entry.name, step.name, TRUE) || same_name(entry.short_name, step.name, TRUE);
        });
        if (error != 0) continue;
        // The first name judged unclear ends the walk with its reason.
        if (std::optional<std::string> why = unclear_name(to_utf8(step.name), matches)) return why;
    }
    return std::nullopt;
}

}  // namespace

std::wstring verbatim_folder(std::wstring path) {
    // The separator is added first, so every result ends in one.
    if (path.empty() || path.back() != L'\\') path += L'\\';
    // Already-verbatim paths are tested first, because they also begin with two separators.
    // Examples: \\.\C:\site becomes \\?\C:\site\, \\server\share becomes \\?\UNC\server\share\,
    // C:\site becomes \\?\C:\site\.
    if (starts_with(path, L"\\\\?\\")) return path;
    if (starts_with(path, L"\\\\.\\")) return L"\\\\?\\" + path.substr(4);
    if (starts_with(path, L"\\\\")) return L"\\\\?\\UNC\\" + path.substr(2);
    return L"\\\\?\\" + path;
}

Result<RunFolder> open_run_folder(const std::wstring& name) {
    auto open = [&name](DWORD access) {
        // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder; every access also
        // asks for FILE_READ_ATTRIBUTES, which the identity query below needs.
        return CreateFileW(name.c_str(), access | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    };
    RunFolder folder;
    folder.handle.reset(open(FILE_LIST_DIRECTORY));
    // A folder that may be entered but not listed is entered, as on Linux;
    // its listing then fails.
    if (!folder.handle.valid() && GetLastError() == ERROR_ACCESS_DENIED) folder.handle.reset(open(FILE_TRAVERSE));
    BY_HANDLE_FILE_INFORMATION opened{};
    // GetLastError here reports either the failed open or the failed query.
    if (!folder.handle.valid() || !GetFileInformationByHandle(folder.handle.get(), &opened)) {
        return system_message(GetLastError());
    }
    // A name that opens a file rather than a folder fails with ERROR_DIRECTORY.
    if (!(opened.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return system_message(ERROR_DIRECTORY);
    // A name already verbatim only gains its trailing separator; any other is first made full by
    // the system's path rules.
    if (starts_with(name, L"\\\\?\\")) {
        folder.path = verbatim_folder(name);
    } else {
        Result<std::wstring> full = full_path(name);
        if (!full) return full.reason();
        folder.path = verbatim_folder(std::move(*full));
    }
    // The path is reopened, following links, and its volume serial and file index must equal those
    // of the handle opened by name.
    Handle by_path = open_to_ask(folder.path, true);
    BY_HANDLE_FILE_INFORMATION reached{};
    if (!by_path.valid() || !GetFileInformationByHandle(by_path.get(), &reached) ||
        file_id(reached) != file_id(opened)) {
        return "Windows gives its full path as " + shown_folder(folder.path) + ", which leads to another folder";
    }
    if (Failure unclear = unclear_name_on_way(folder.path)) return *unclear;
    return folder;
}

// Keeping a second folder replaces the first, whose handle the move assignment closes.
void keep_entered_folder(RunFolder folder) { entered = std::move(folder); }

Result<RunFolder> take_run_folder() {
    // With nothing kept, the current folder is opened afresh on each call.
    if (!entered) return open_run_folder(L".");
    RunFolder folder = std::move(*entered);
    // Resetting after the move leaves nothing kept, so the same folder is never handed over twice.
    entered.reset();
    return folder;
}

DWORD list_folder(HANDLE folder, const std::function<void(const FolderEntry&)>& each) {
    // Entries are aligned to 8 bytes in the buffer.
    std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));
    const DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
    // The first query uses the restart class, so the listing begins at the folder's first entry
    // even if this handle was listed before; later queries continue from where the previous one
    // stopped.
    FILE_INFO_BY_HANDLE_CLASS from = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (!GetFileInformationByHandleEx(folder, from, buffer.data(), bytes)) {
            DWORD error = GetLastError();
            // Running out of entries ends the listing with 0; ERROR_FILE_NOT_FOUND is also taken
            // as a finished listing.
            return error == ERROR_NO_MORE_FILES || error == ERROR_FILE_NOT_FOUND ? 0 : error;
        }
        from = FileIdBothDirectoryInfo;
        const auto* bytes_at = reinterpret_cast<const unsigned char*>(buffer.data());
        for (;;) {
            const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes_at);
            FolderEntry entry;
            // Listed names are not null-terminated and their lengths are in bytes, hence the
            // division; the views point into the buffer, so they are valid only during the
            // callback.
            entry.name = std::wstring_view(info->FileName, info->FileNameLength / sizeof(wchar_t));
            entry.short_name = std::wstring_view(info->ShortName, info->ShortNameLength / sizeof(wchar_t));
            entry.attributes = info->FileAttributes;
            entry.file = static_cast<std::uint64_t>(info->FileId.QuadPart);
            each(entry);
            // A zero offset marks the last entry of this buffer; the outer loop then asks for the
            // next batch.
            if (info->NextEntryOffset == 0) break;
            bytes_at += info->NextEntryOffset;
        }
    }
}

DWORD final_path(HANDLE file, std::wstring& path) {
    path.assign(MAX_PATH, L'\0');
    for (;;) {
        // Same grow-and-retry as full_path: a too-small buffer makes the call return the size
        // needed, terminator included.
        DWORD n = GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
        if (n == 0) return GetLastError();
        bool fits = n < path.size();
        path.resize(n);
        if (fits) return 0;
    }
}

// With no separator, find_last_of gives npos, and npos + 1 wraps to 0, so the result is empty.
std::wstring folder_of(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\') + 1); }

std::string shown_folder(const std::wstring& folder) {
    std::wstring shown = folder;
    if (starts_with(shown, L"\\\\?\\UNC\\")) {
        shown = L"\\\\" + shown.substr(8);
    } else if (starts_with(shown, L"\\\\?\\")) {
        shown = shown.substr(4);
    }
    if (shown.size() > 3 && shown.back() == L'\\') shown.pop_back();
    return to_utf8(shown);
}

}  // namespace pagefix
