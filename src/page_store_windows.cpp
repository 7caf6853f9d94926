#define _CRT_RAND_S  // rand_s: random bits from the system
#include <stdlib.h>

#include "page_store.h"

#include <windows.h>

#include <algorithm>
#include <new>
#include <utility>

#include "read_whole.h"
#include "temp_name.h"
#include "windows_text.h"

namespace pagefix {
namespace {

std::string step_failed(const char* step, DWORD error) {
    return std::string(step) + ": " + system_message(error);
}

// A handle that closes itself.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
    void reset(HANDLE h = INVALID_HANDLE_VALUE) {
        if (valid()) CloseHandle(h_);
        h_ = h;
    }
    // Closes now, and says whether the close worked.
    bool close() { return CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE)) != 0; }

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

// The run's seed for temporary names, from the system's random source.
std::uint64_t random_seed() {
    unsigned int a = 0, b = 0;
    if (rand_s(&a) != 0 || rand_s(&b) != 0) {
        LARGE_INTEGER now{};
        QueryPerformanceCounter(&now);
        return static_cast<std::uint64_t>(now.QuadPart) ^ GetCurrentProcessId();
    }
    return (static_cast<std::uint64_t>(a) << 32) | b;
}

std::wstring next_name(TempNames& names, const std::wstring& folder, const char* ending) {
    std::string name = names.next(ending);
    return folder + std::wstring(name.begin(), name.end());
}

// Short-lived refusals, as while a virus scanner or indexer holds the file.
bool worth_retrying(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
           error == ERROR_LOCK_VIOLATION || error == ERROR_UNABLE_TO_REMOVE_REPLACED;
}

// The new content of a page, on its way in. It is written to a new file in
// the page's folder and takes the page's place in one replacement; until
// then the destructor removes it, so whatever fails, the page stays as it was.
class TempFile {
public:
    ~TempFile() {
        file_.reset();
        if (!path_.empty()) DeleteFileW(path_.c_str());
    }

    Failure create(TempNames& names, const std::wstring& folder) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::wstring path = next_name(names, folder, ".tmp");
            file_.reset(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
            if (file_.valid()) {
                path_ = std::move(path);
                return std::nullopt;
            }
            if (GetLastError() != ERROR_FILE_EXISTS) break;
        }
        return step_failed("cannot create a temporary file", GetLastError());
    }

    Failure write_all(const std::array<std::string_view, 3>& parts) {
        for (std::string_view part : parts) {
            while (!part.empty()) {
                DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(part.size(), 1u << 30));
                DWORD written = 0;
                if (!WriteFile(file_.get(), part.data(), chunk, &written, nullptr)) {
                    return step_failed("cannot write", GetLastError());
                }
                part.remove_prefix(written);
            }
        }
        if (!FlushFileBuffers(file_.get())) return step_failed("cannot write", GetLastError());
        if (!file_.close()) return step_failed("cannot write", GetLastError());
        return std::nullopt;
    }

    // ReplaceFileW keeps the page's attributes and security. The page goes
    // to a backup name for the moment of the swap, so that a swap that
    // fails half-way can put it back.
    Failure replace(TempNames& names, const std::wstring& folder, const std::wstring& page) {
        std::wstring backup = next_name(names, folder, ".bak");
        DWORD error = 0;
        for (int attempt = 0; attempt < retries; ++attempt) {
            if (ReplaceFileW(page.c_str(), path_.c_str(), backup.c_str(),
                             REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS,
                             nullptr, nullptr)) {
                path_.clear();
                return remove_backup(backup);
            }
            error = GetLastError();
            if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
                // The page stands under the backup name: bring it back.
                if (!MoveFileExW(backup.c_str(), page.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
                    return step_failed("cannot replace", error) + "; the page is kept as " + to_utf8(backup);
                }
                break;
            }
            if (!worth_retrying(error)) break;
            Sleep(20 * (attempt + 1));
        }
        return step_failed("cannot replace", error);
    }

private:
    static constexpr int retries = 10;  // about a second in all

    // The old page, once replaced, goes; a scanner may hold it a moment.
    static Failure remove_backup(const std::wstring& backup) {
        DWORD error = 0;
        for (int attempt = 0; attempt < retries; ++attempt) {
            if (DeleteFileW(backup.c_str())) return std::nullopt;
            error = GetLastError();
            if (!worth_retrying(error)) break;
            Sleep(20 * (attempt + 1));
        }
        return "rewritten, but the old content is left as " + to_utf8(backup) + ": " + system_message(error);
    }

    Handle file_;
    std::wstring path_;
};

FileId file_id(const BY_HANDLE_FILE_INFORMATION& info) {
    return {info.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

EntryKind entry_kind(DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::directory;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::link;
    return EntryKind::regular;
}

}  // namespace

struct PageState {
    Handle file;            // the page, open for reading
    std::wstring path;      // the file to replace: the page, or where its link leads
    std::wstring folder;    // that file's folder, with a trailing separator
    BY_HANDLE_FILE_INFORMATION info{};
};

OpenPage::OpenPage(std::unique_ptr<PageState> state) : state_(std::move(state)) {}
OpenPage::OpenPage(OpenPage&&) noexcept = default;
OpenPage& OpenPage::operator=(OpenPage&&) noexcept = default;
OpenPage::~OpenPage() = default;
FileId OpenPage::id() const { return file_id(state_->info); }
std::uint64_t OpenPage::links() const { return state_->info.nNumberOfLinks; }

struct PageStore::Impl {
    TempNames temp_names{random_seed()};
    std::unique_ptr<char[]> buffer;  // reused from page to page; grows only
    std::size_t capacity = 0;
    std::vector<Settled> settled;    // each page is replaced when staged

    Failure open_page(const PageEntry& page, PageState& state);
};

PageStore::PageStore() : impl_(std::make_unique<Impl>()) {}

PageStore::~PageStore() = default;

Listing PageStore::list_pages() {
    Listing listing;
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileExW(L"*.htm", FindExInfoBasic, &found, FindExSearchNameMatch,
                                     nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_NO_MORE_FILES) {
            listing.error = system_message(error);
        }
        return listing;
    }
    // The whole listing is read before any page changes, in the search's order.
    do {
        listing.pages.push_back({found.cFileName, to_utf8(found.cFileName), entry_kind(found.dwFileAttributes)});
    } while (FindNextFileW(search, &found));
    DWORD error = GetLastError();
    if (error != ERROR_NO_MORE_FILES) listing.error = system_message(error);
    FindClose(search);
    return listing;
}

std::optional<FileId> PageStore::identity(const PageEntry& page) {
    Handle file(CreateFileW(page.name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.valid() || !GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
    return file_id(info);
}

// Opens the page for reading. A page that is a link is read, and later
// replaced, through the file it points to, so the link stays a link.
Failure PageStore::Impl::open_page(const PageEntry& page, PageState& state) {
    if (page.kind == EntryKind::directory) return std::string("Is a directory");
    state.file.reset(CreateFileW(page.name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!state.file.valid()) return step_failed("cannot open", GetLastError());
    state.path = page.name;
    if (page.kind == EntryKind::link) {
        std::wstring final_path(MAX_PATH, L'\0');
        for (;;) {
            DWORD n = GetFinalPathNameByHandleW(state.file.get(), final_path.data(),
                                                static_cast<DWORD>(final_path.size()), FILE_NAME_NORMALIZED);
            if (n == 0) return step_failed("cannot follow the link", GetLastError());
            if (n < final_path.size()) {
                final_path.resize(n);
                break;
            }
            final_path.resize(n);
        }
        state.path = final_path;
        state.folder = final_path.substr(0, final_path.find_last_of(L"\\/") + 1);
    }
    return std::nullopt;
}

Result<OpenPage> PageStore::open(const PageEntry& page) {
    auto state = std::make_unique<PageState>();
    if (Failure failure = impl_->open_page(page, *state)) return *failure;
    BY_HANDLE_FILE_INFORMATION& info = state->info;
    if (!GetFileInformationByHandle(state->file.get(), &info)) return step_failed("cannot open", GetLastError());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::string("Is a directory");
    if (GetFileType(state->file.get()) != FILE_TYPE_DISK) return std::string("Not a regular file");
    if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
        return step_failed("not writable", ERROR_ACCESS_DENIED);
    }
    return OpenPage(std::move(state));
}

Result<LoadedPage> PageStore::read(OpenPage page) {
    PageState& state = *page.state_;
    std::uint64_t length = (static_cast<std::uint64_t>(state.info.nFileSizeHigh) << 32) | state.info.nFileSizeLow;
    if (length >= SIZE_MAX) return std::string("File too large to hold in memory");
    std::size_t n = static_cast<std::size_t>(length);
    if (impl_->capacity < n + 1) {
        impl_->buffer.reset();
        impl_->capacity = 0;
        impl_->buffer.reset(new (std::nothrow) char[n + 1]);
        if (!impl_->buffer) return std::string("Not enough memory to hold the page");
        impl_->capacity = n + 1;
    }
    HANDLE file = state.file.get();
    Failure failure = read_whole(impl_->buffer.get(), n, [file](char* dest, std::size_t want, std::size_t& got) -> Failure {
        DWORD r = 0;
        if (!ReadFile(file, dest, static_cast<DWORD>(want), &r, nullptr)) {
            return step_failed("cannot read", GetLastError());
        }
        got = r;
        return std::nullopt;
    });
    if (failure) return *failure;
    return LoadedPage(std::move(page), impl_->buffer.get(), n);
}

Failure PageStore::stage(LoadedPage page, const PageParts& parts, std::size_t tag) {
    PageState& state = *page.page_.state_;
    state.file.reset();
    TempFile temp;
    if (Failure failure = temp.create(impl_->temp_names, state.folder)) return failure;
    if (Failure failure = temp.write_all(parts)) return failure;
    if (Failure failure = temp.replace(impl_->temp_names, state.folder, state.path)) return failure;
    Settled settled;
    settled.tag = tag;
    Handle replaced(CreateFileW(state.path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (replaced.valid() && GetFileInformationByHandle(replaced.get(), &info)) settled.new_id = file_id(info);
    impl_->settled.push_back(std::move(settled));
    return std::nullopt;
}

// Each page is flushed and replaced as it is staged.
bool PageStore::batch_full() const { return true; }

SettleReport PageStore::settle() {
    SettleReport report;
    report.pages.swap(impl_->settled);
    return report;
}

}  // namespace pagefix
