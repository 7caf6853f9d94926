#include "open_page_windows.h"

#include "page_names.h"
#include "retries_windows.h"
#include "windows_text.h"

namespace pagefix {
namespace {

// Whether opening the page for writing would work: the page's rights, its
// read-only attribute and other programs' sharing all have their say.
// Nothing is written and nothing truncated.
Failure probe_writable(const std::wstring& path) {
    DWORD error = with_retries([&path]() -> DWORD {
        Handle probe(CreateFileW(path.c_str(), FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        return probe.valid() ? 0 : GetLastError();
    }, sharing_refusal);
    if (error == 0) return std::nullopt;
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return step_failed("cannot open", error);
    return step_failed("not writable", error);
}

}  // namespace

FileId PageState::id() const { return file_id(facts.info); }
FileMark PageState::mark() const { return {}; }  // the file's number alone
std::uint64_t PageState::links() const { return facts.info.nNumberOfLinks; }

Handle open_to_ask(const std::wstring& path, bool follow_link) {
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    return Handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, flags, nullptr));
}

HANDLE open_held(const std::wstring& path) {
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

void hold_again(PageState& page) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        page.file.reset(open_held(page.path));
        if (page.file.valid() || !sharing_refusal(GetLastError())) return;
        Sleep(1);
    }
}

Failure open_page(const std::wstring& path, PageState& state) {
    if (Failure failure = probe_writable(path)) return failure;
    state.file.reset(open_held(path));
    if (!state.file.valid()) return step_failed("cannot open", GetLastError());
    if (!read_facts(state.file.get(), state.facts)) return step_failed("cannot open", GetLastError());
    DWORD attributes = state.facts.info.dwFileAttributes;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return std::string("Is a directory");
    if (GetFileType(state.file.get()) != FILE_TYPE_DISK) return *not_a_page(EntryKind::other);
    // Windows refuses to write a read-only file whatever its rights; Wine
    // lets its root user write one, so the attribute is asked as well.
    if (attributes & FILE_ATTRIBUTE_READONLY) return step_failed("not writable", ERROR_ACCESS_DENIED);
    return std::nullopt;
}

}  // namespace pagefix
