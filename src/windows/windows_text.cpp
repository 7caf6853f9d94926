/*
 * Converts text between UTF-16 and UTF-8 with the usual two Windows calls: the first asks for the
 * size, the second fills a buffer of that size. It also turns a system error code into one line of
 * text that can follow "step: ".
 */
#include "windows_text.h"

namespace pagefix {

std::string to_utf8(std::wstring_view text) {
    // Passing no buffer returns the count of bytes needed. The length is given explicitly, so no
    // terminating null is counted. A result of 0 leaves the string empty.
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), n,
                        nullptr, nullptr);
    return utf8;
}

std::wstring to_wide(std::string_view text) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::string system_message(DWORD code) {
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // FormatMessageW returns 0 when the code has no system text, and then the line names the bare
    // number instead, as in "Error 1234".
    std::wstring wide = n ? std::wstring(text, n) : L"Error " + std::to_wstring(code);
    LocalFree(text);
    // System texts end with a line break and usually a period. Trimming from the back turns
    // "Access is denied.\r\n" into "Access is denied".
    while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L'.' ||
                             wide.back() == L' ')) {
        wide.pop_back();
    }
    return to_utf8(wide);
}

std::string step_failed(std::string_view step, DWORD code) {
    return std::string(step) + ": " + system_message(code);
}

}  // namespace pagefix
