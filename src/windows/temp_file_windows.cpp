#include "temp_file_windows.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "file_state_windows.h"
#include "retries_windows.h"
#include "safe_point_windows.h"
#include "windows_text.h"

namespace pagefix {
namespace {

// The rename of recent Windows 10 and Windows 11 that may replace a file still
// open, where the holder shares its deletion: the page stays held until it
// is replaced. The headers for Windows 7 do not name it.
constexpr auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD rename_replace_if_exists = 0x1;  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
constexpr DWORD rename_posix_semantics = 0x2;    // FILE_RENAME_FLAG_POSIX_SEMANTICS

// Set once the system has said that it does not know that rename at all
// (Windows 7 and 8, Wine): it is not asked again.
bool held_rename_unknown = false;

const char* const run_ending = "left as it is: the run is being ended";

}  // namespace

WindowsNewFile::Error WindowsNewFile::make(const std::string& name) {
    std::wstring path = folder_ + std::wstring(name.begin(), name.end());
    // Shared with nobody: while the run holds it, a later run that finds it
    // is refused its removal as in use, and knows it for a running run's.
    file_.reset(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC | WRITE_OWNER, 0,
                            security_, CREATE_NEW, attributes_, nullptr));
    if (!file_.valid()) return GetLastError();
    path_ = std::move(path);
    return 0;
}

std::optional<std::string> WindowsNewFile::stopping() {
    if (page_write_abandoned()) return std::string(run_ending);
    return std::nullopt;
}

WindowsNewFile::Error WindowsNewFile::write(const NewFilePiece& piece, std::size_t& written) {
    written = 0;
    for (int i = 0; i < piece.count; ++i) {
        std::string_view slice = piece.slices[static_cast<std::size_t>(i)];
        DWORD done = 0;
        if (!WriteFile(file_.get(), slice.data(), static_cast<DWORD>(slice.size()), &done, nullptr)) {
            return GetLastError();
        }
        written += done;
        if (done < slice.size()) break;
    }
    return 0;
}

template <class Unchanged>
Failure WindowsNewFile::replace(const std::string&, PageState& page, Unchanged unchanged) {
    DWORD error = with_retries([&]() -> DWORD {
        if (!page.file.valid()) {
            page.file.reset(open_held(page.path));
            if (!page.file.valid()) {
                DWORD error = GetLastError();
                if (replacement_refusal(error)) return error;
                unchanged(std::nullopt);  // it cannot be held again: it is no longer what was read
                return 0;
            }
        }
        Handle now = open_to_ask(page.path);
        FileFacts facts;
        std::optional<FileState> seen;
        if (now.valid() && read_facts(now.get(), facts)) seen = file_state(facts);
        if (!unchanged(seen)) return 0;
        now.reset();
        if (!held_rename_unknown) {
            DWORD error = rename_over(page.path, true);
            if (error == 0) return 0;
            held_rename_unknown = error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_FUNCTION;
            if (!held_rename_unknown && !replacement_refusal(error) && error != ERROR_NOT_SUPPORTED) return error;
        }
        page.file.reset();  // a file held open cannot be replaced here
        DWORD error = rename_over(page.path, false);
        if (error != 0) hold_again(page);
        return error;
    }, replacement_refusal);
    if (error != 0) return step_failed("cannot replace", error);
    return std::nullopt;
}

// Wine removes a marked file at its close and says nothing where the
// file system refuses (a folder that keeps its entries); DeleteFileW
// then reports success too. A file still there was refused, which
// Windows calls access denied. (A file that another program holds open
// goes once it is closed, and cannot be asked meanwhile.)
WindowsNewFile::Error WindowsNewFile::remove(const std::string&) {
    FILE_DISPOSITION_INFO remove{TRUE};
    bool marked = SetFileInformationByHandle(file_.get(), FileDispositionInfo, &remove, sizeof remove);
    file_.reset();
    DWORD error = 0;
    if (!marked || GetFileAttributesW(path_.c_str()) != INVALID_FILE_ATTRIBUTES) {
        if (!DeleteFileW(path_.c_str())) {
            error = GetLastError();
        } else if (GetFileAttributesW(path_.c_str()) != INVALID_FILE_ATTRIBUTES) {
            error = ERROR_ACCESS_DENIED;
        }
    }
    return error == ERROR_FILE_NOT_FOUND ? 0 : error;
}

std::string WindowsNewFile::reason(Error error) const { return system_message(error); }

// One rename, by the new file's own handle, over the page's name; the
// name is written as the system's own path (\??\), which every version
// takes as it is.
DWORD WindowsNewFile::rename_over(const std::wstring& page, bool while_held) {
    std::wstring target = L"\\??\\" + page.substr(4);
    std::size_t bytes = target.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + bytes, 0);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    if (while_held) {
        // The flags share their place with ReplaceIfExists.
        DWORD flags = rename_replace_if_exists | rename_posix_semantics;
        std::memcpy(buffer.data(), &flags, sizeof flags);
    } else {
        rename->ReplaceIfExists = TRUE;
    }
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(bytes);
    std::copy(target.begin(), target.end(), rename->FileName);
    if (SetFileInformationByHandle(file_.get(), while_held ? file_rename_info_ex : FileRenameInfo, rename,
                                   static_cast<DWORD>(buffer.size()))) {
        return 0;
    }
    return GetLastError();
}

DWORD remove_leftover(const std::wstring& path) {
    Handle file(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? 0 : error;  // gone meanwhile: put in its page's place, or removed
    }
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic)) return GetLastError();
    if (basic.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return 0;
    FILE_DISPOSITION_INFO remove{TRUE};
    if (!SetFileInformationByHandle(file.get(), FileDispositionInfo, &remove, sizeof remove)) return GetLastError();
    file.reset();
    // Wine says nothing where its removal at the close is refused.
    return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES ? 0 : ERROR_ACCESS_DENIED;
}

Failure TempFile::create(TempNames& names, const std::wstring& folder, std::string where, DWORD attributes,
                         SECURITY_ATTRIBUTES* security) {
    if (!begin_page_write()) return std::string(run_ending);
    writing_ = true;
    file_.mechanism().prepare(folder, attributes, security);
    return file_.create(names, std::move(where));
}

Failure TempFile::replace(PageState& page) { return file_.replace(page, file_state(page.facts)); }

Failure TempFile::discard() {
    Failure left = file_.discard();
    file_.mechanism().close();
    if (writing_) end_page_write();
    writing_ = false;
    return left;
}

}  // namespace pagefix
