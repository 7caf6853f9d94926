#define _CRT_RAND_S  // rand_s: random bits from the system
#include <stdlib.h>

#include "page_store.h"

#include <windows.h>

#include <algorithm>
#include <new>
#include <utility>

#include "carry_windows.h"
#include "handle_windows.h"
#include "read_whole.h"
#include "safe_point_windows.h"
#include "temp_name.h"
#include "windows_text.h"

namespace pagefix {
namespace {

// A refused replacement is tried again for about a second.
constexpr int retries = 10;

// What is written at once: small enough that a page being given up at the
// end of a session stops within a moment.
constexpr std::size_t write_chunk = std::size_t(8) << 20;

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

bool starts_with(const std::wstring& text, std::wstring_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A full path as a path that Windows takes as it is: a page named con.htm
// is a file, not the console, and no MAX_PATH limit applies.
std::wstring verbatim_folder(std::wstring path) {
    if (path.empty() || path.back() != L'\\') path += L'\\';
    if (starts_with(path, L"\\\\?\\")) return path;
    if (starts_with(path, L"\\\\.\\")) return L"\\\\?\\" + path.substr(4);
    if (starts_with(path, L"\\\\")) return L"\\\\?\\UNC\\" + path.substr(2);
    return L"\\\\?\\" + path;
}

// The current folder, asked once per run.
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

// The path under which the system knows an open file, with every link
// on the way resolved; returns 0 or the error.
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

// What the page was when it was opened, to tell whether anyone changed it
// before its replacement.
struct FileFacts {
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
};

bool read_facts(HANDLE file, FileFacts& facts) {
    return GetFileInformationByHandle(file, &facts.info) &&
           GetFileInformationByHandleEx(file, FileBasicInfo, &facts.basic, sizeof facts.basic);
}

FileId file_id(const BY_HANDLE_FILE_INFORMATION& info) {
    return {info.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// Same file, size, content time and change time (which moves with any
// change of attributes or rights too).
bool same_state(const FileFacts& a, const FileFacts& b) {
    return file_id(a.info) == file_id(b.info) && a.info.nFileSizeHigh == b.info.nFileSizeHigh &&
           a.info.nFileSizeLow == b.info.nFileSizeLow &&
           a.basic.LastWriteTime.QuadPart == b.basic.LastWriteTime.QuadPart &&
           a.basic.ChangeTime.QuadPart == b.basic.ChangeTime.QuadPart &&
           a.basic.FileAttributes == b.basic.FileAttributes;
}

// Opens a name of the folder to ask what it is, without standing in anyone's
// way; a link is followed only where asked.
Handle open_to_ask(const std::wstring& path, bool follow_link = false) {
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    return Handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, flags, nullptr));
}

// Short-lived refusals, as while a virus scanner or indexer holds the file.
bool replacement_refusal(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_LOCK_VIOLATION;
}

bool sharing_refusal(DWORD error) { return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION; }

// Runs `step` (which returns 0 or an error) until it works, fails for good,
// or has been refused for about a second.
template <class Step>
DWORD with_retries(Step step, bool (*short_lived)(DWORD)) {
    DWORD error = 0;
    for (int attempt = 0; attempt < retries; ++attempt) {
        if (attempt > 0) Sleep(20 * attempt);
        error = step();
        if (error == 0 || !short_lived(error)) break;
    }
    return error;
}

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

struct PageState final : PageHandle {
    Handle file;          // the page, open for reading
    std::wstring path;    // the file to replace: the page, or where its link leads
    std::wstring folder;  // that file's folder, with a trailing separator
    FileFacts facts;      // the file when it was opened

    FileId id() const override;
    FileMark mark() const override;
    std::uint64_t links() const override;
};

namespace {

// The new content of a page, on its way in. It is written to a new hidden
// file in the page's folder, private to the runner until it has everything
// the page carries, and takes the page's place in one rename. Until then
// the destructor removes it through its own handle, so whatever fails, the
// page stays as it was and no name but this file's own is touched.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { discard(); }

    Failure create(TempNames& names, const std::wstring& folder, DWORD attributes, SECURITY_ATTRIBUTES* security);
    HANDLE handle() const { return file_.get(); }
    const std::wstring& path() const { return path_; }
    Failure write_all(const PageParts& parts);
    Failure flush();
    Failure replace(PageState& page);

private:
    Failure write_part(std::string_view part);
    DWORD rename_over(const std::wstring& page);
    void discard();

    Handle file_;
    std::wstring path_;
    bool writing_ = false;  // holds the end of a session back until this file is gone
    bool placed_ = false;   // it is the page now
};

Failure TempFile::create(TempNames& names, const std::wstring& folder, DWORD attributes,
                         SECURITY_ATTRIBUTES* security) {
    if (!begin_page_write()) return std::string("left as it is: the run is being ended");
    writing_ = true;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = names.next(".tmp");
        std::wstring path = folder + std::wstring(name.begin(), name.end());
        file_.reset(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC | WRITE_OWNER,
                                FILE_SHARE_DELETE, security, CREATE_NEW, attributes, nullptr));
        if (file_.valid()) {
            path_ = std::move(path);
            return std::nullopt;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) break;
    }
    return step_failed("cannot create a temporary file", GetLastError());
}

Failure TempFile::write_all(const PageParts& parts) {
    for (std::string_view part : parts) {
        if (Failure failure = write_part(part)) return failure;
    }
    return std::nullopt;
}

Failure TempFile::write_part(std::string_view part) {
    while (!part.empty()) {
        if (page_write_abandoned()) return std::string("left as it is: the run is being ended");
        DWORD chunk = static_cast<DWORD>(std::min(part.size(), write_chunk));
        DWORD written = 0;
        if (!WriteFile(file_.get(), part.data(), chunk, &written, nullptr)) {
            return step_failed("cannot write", GetLastError());
        }
        part.remove_prefix(written);
    }
    return std::nullopt;
}

Failure TempFile::flush() {
    if (!FlushFileBuffers(file_.get())) return step_failed("cannot write", GetLastError());
    return std::nullopt;
}

// One rename, by the new file's own handle, over the page's name; the
// name is written as the system's own path (\??\), which every version
// takes as it is.
DWORD TempFile::rename_over(const std::wstring& page) {
    std::wstring target = L"\\??\\" + page.substr(4);
    std::size_t bytes = target.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + bytes, 0);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(bytes);
    std::copy(target.begin(), target.end(), rename->FileName);
    if (SetFileInformationByHandle(file_.get(), FileRenameInfo, rename, static_cast<DWORD>(buffer.size()))) return 0;
    return GetLastError();
}

// Puts the new file in the page's place, if the page is still the file
// that was read: a change by someone else is never overwritten.
Failure TempFile::replace(PageState& page) {
    page.file.reset();  // a file held open cannot be replaced
    bool changed = false;
    DWORD error = with_retries([&]() -> DWORD {
        Handle now = open_to_ask(page.path);
        FileFacts facts;
        if (!now.valid() || !read_facts(now.get(), facts) || !same_state(facts, page.facts)) {
            changed = true;
            return 0;
        }
        now.reset();
        return rename_over(page.path);
    }, replacement_refusal);
    if (changed) return std::string("changed while being rewritten; left as it is");
    if (error != 0) return step_failed("cannot replace", error);
    placed_ = true;
    return std::nullopt;
}

void TempFile::discard() {
    if (file_.valid() && !placed_) {
        FILE_DISPOSITION_INFO remove{TRUE};
        if (!SetFileInformationByHandle(file_.get(), FileDispositionInfo, &remove, sizeof remove)) {
            file_.reset();
            DeleteFileW(path_.c_str());
        }
    }
    file_.reset();
    if (writing_) end_page_write();
    writing_ = false;
}

EntryKind entry_kind(DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::directory;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::link;
    return EntryKind::regular;
}

}  // namespace

FileId PageState::id() const { return file_id(facts.info); }
FileMark PageState::mark() const { return {}; }  // the file's number alone
std::uint64_t PageState::links() const { return facts.info.nNumberOfLinks; }

struct SystemPageStore::Impl {
    Result<std::wstring> folder = current_folder();  // \\?\C:\...\, the pages' folder
    std::wstring final_folder;                       // the same, with the links on its way resolved
    TempNames temp_names{random_seed()};
    NewFileSecurity new_file;
    std::unique_ptr<char[]> buffer;  // reused from page to page; grows only
    std::size_t capacity = 0;
    std::vector<Settled> settled;    // each page is replaced when staged

    Impl();
    Failure locate(const PageEntry& page, PageState& state);
    Failure write_page(PageState& state, const PageParts& parts, Settled& settled);
};

SystemPageStore::Impl::Impl() {
    if (!folder) return;
    final_folder = *folder;
    Handle here = open_to_ask(*folder);
    std::wstring resolved;
    if (here.valid() && final_path(here.get(), resolved) == 0) final_folder = verbatim_folder(resolved);
}

SystemPageStore::SystemPageStore() : impl_(std::make_unique<Impl>()) {}

SystemPageStore::~SystemPageStore() = default;

std::vector<std::pair<std::string, std::string>> SystemPageStore::remove_leftovers() { return {}; }

Listing SystemPageStore::list_pages() {
    Listing listing;
    if (!impl_->folder) {
        listing.error = impl_->folder.reason();
        return listing;
    }
    WIN32_FIND_DATAW found{};
    std::wstring pattern = *impl_->folder + L"*.htm";
    HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_NO_MORE_FILES) listing.error = system_message(error);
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

// Windows reads ahead on its own when a file is read from its start.
void SystemPageStore::expect(const PageEntry&) {}

std::optional<FileId> SystemPageStore::identity(const PageEntry& page) {
    if (!impl_->folder) return std::nullopt;
    Handle file = open_to_ask(*impl_->folder + page.name, true);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.valid() || !GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
    return file_id(info);
}

// The file to replace. A page that is a link is replaced through the file
// it leads to, so that the link stays a link; Wine shows a Unix link as a
// plain file, which the system's own path for it then tells apart. A page
// with several hard links is replaced under its own name, the one listed.
Failure SystemPageStore::Impl::locate(const PageEntry& page, PageState& state) {
    state.path = *folder + page.name;
    state.folder = *folder;
    bool link = page.kind == EntryKind::link;
    if (!link && state.facts.info.nNumberOfLinks != 1) return std::nullopt;
    std::wstring target;
    if (DWORD error = final_path(state.file.get(), target)) {
        return link ? step_failed("cannot follow the link", error) : Failure();
    }
    if (target == final_folder + page.name) return std::nullopt;
    state.path = std::move(target);
    state.folder = folder_of(state.path);
    return std::nullopt;
}

// Opens the page for reading, after making sure that it could be opened for
// writing: a page is refused exactly where writing it would be.
Result<OpenPage> SystemPageStore::open(const PageEntry& page) {
    if (!impl_->folder) return impl_->folder.reason();
    if (page.kind == EntryKind::directory) return std::string("Is a directory");
    std::wstring path = *impl_->folder + page.name;
    if (Failure failure = probe_writable(path)) return *failure;
    auto state = std::make_unique<PageState>();
    state->file.reset(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!state->file.valid()) return step_failed("cannot open", GetLastError());
    if (!read_facts(state->file.get(), state->facts)) return step_failed("cannot open", GetLastError());
    DWORD attributes = state->facts.info.dwFileAttributes;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return std::string("Is a directory");
    if (GetFileType(state->file.get()) != FILE_TYPE_DISK) return std::string("Not a regular file");
    // Windows refuses to write a read-only file whatever its rights; Wine
    // lets its root user write one, so the attribute is asked as well.
    if (attributes & FILE_ATTRIBUTE_READONLY) return step_failed("not writable", ERROR_ACCESS_DENIED);
    if (Failure failure = impl_->locate(page, *state)) return *failure;
    bool via_link = state->path != path;
    return OpenPage(std::move(state), via_link);
}

Result<LoadedPage> SystemPageStore::read(OpenPage page) {
    PageState& state = static_cast<PageState&>(page.handle());
    std::uint64_t length =
        (static_cast<std::uint64_t>(state.facts.info.nFileSizeHigh) << 32) | state.facts.info.nFileSizeLow;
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

// The new file gets the content, then everything the page carries, is
// flushed, and replaces the page. Every handle of a failed page is closed
// and its temporary file removed before this returns.
Failure SystemPageStore::Impl::write_page(PageState& state, const PageParts& parts, Settled& settled) {
    if (Failure failure = new_file.prepare()) return failure;
    DWORD page_attributes = state.facts.info.dwFileAttributes;
    TempFile temp;
    if (Failure failure = temp.create(temp_names, state.folder, creation_attributes(page_attributes),
                                      new_file.attributes())) {
        return failure;
    }
    if (Failure failure = carry_storage(page_attributes, temp.handle(), settled.warnings)) return failure;
    if (Failure failure = temp.write_all(parts)) return failure;
    if (Failure failure = carry_streams(state.path, temp.path())) return failure;
    if (Failure failure = carry_security(state.file.get(), temp.handle())) return failure;
    if (Failure failure = carry_attributes(state.facts.basic, temp.handle())) return failure;
    if (Failure failure = temp.flush()) return failure;
    if (Failure failure = temp.replace(state)) return failure;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(temp.handle(), &info)) settled.new_id = file_id(info);
    return std::nullopt;
}

Staging SystemPageStore::stage(LoadedPage page, const PageParts& parts, std::size_t tag) {
    Settled settled;
    settled.tag = tag;
    if (Failure failure = impl_->write_page(static_cast<PageState&>(page.opened().handle()), parts, settled)) return failure;
    impl_->settled.push_back(std::move(settled));
    return {};
}

// Each page is flushed and replaced as it is staged.
bool SystemPageStore::batch_full() const { return true; }

// Each replacement stands on its flushed file: Windows has no portable way
// to flush a folder.
std::vector<std::string> SystemPageStore::finish() { return {}; }

SettleReport SystemPageStore::settle() {
    SettleReport report;
    report.pages.swap(impl_->settled);
    return report;
}

}  // namespace pagefix
