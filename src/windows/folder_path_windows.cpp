#include "folder_path_windows.h"

#include <string_view>
#include <utility>

#include "windows_text.h"

namespace pagefix {
namespace {

bool starts_with(const std::wstring& text, std::wstring_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::wstring verbatim_folder(std::wstring path) {
    if (path.empty() || path.back() != L'\\') path += L'\\';
    if (starts_with(path, L"\\\\?\\")) return path;
    if (starts_with(path, L"\\\\.\\")) return L"\\\\?\\" + path.substr(4);
    if (starts_with(path, L"\\\\")) return L"\\\\?\\UNC\\" + path.substr(2);
    return L"\\\\?\\" + path;
}

Result<std::wstring> current_folder() {
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetFullPathNameW(L".", static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n == 0) return system_message(GetLastError());
        bool fits = n < full.size();
        full.resize(n);
        if (fits) return verbatim_folder(std::move(full));
    }
}

DWORD final_path(HANDLE file, std::wstring& path) {
    path.assign(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
        if (n == 0) return GetLastError();
        bool fits = n < path.size();
        path.resize(n);
        if (fits) return 0;
    }
}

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
