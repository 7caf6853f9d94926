#define _CRT_RAND_S  // rand_s: random bits from the system
#include <stdlib.h>

#include "page_store.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <utility>

#include "carry_windows.h"
#include "change_rules.h"
#include "handle_windows.h"
#include "page_names.h"
#include "read_whole.h"
#include "safe_point_windows.h"
#include "new_file.h"
#include "waiting_rules.h"
#include "windows_text.h"

namespace pagefix {
namespace {

// Random bits from the system, where it has them to give.
std::optional<std::uint64_t> system_random() {
    unsigned int a = 0, b = 0;
    if (rand_s(&a) != 0 || rand_s(&b) != 0) return std::nullopt;
    return (static_cast<std::uint64_t>(a) << 32) | b;
}

std::uint64_t clock_ticks() {
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    return static_cast<std::uint64_t>(now.QuadPart);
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

// What the core compares to tell a change: the same file, size, attributes,
// content time and change time (which moves with any change of attributes or
// rights too). Windows keeps no owner bits in a mode; a second name made
// meanwhile moves the change time.
FileState file_state(const FileFacts& facts) {
    auto time = [](const LARGE_INTEGER& t) {
        return FileTime{t.QuadPart / 10'000'000, (t.QuadPart % 10'000'000) * 100};
    };
    FileState state;
    FileId id = file_id(facts.info);
    state.device = id.device;
    state.file = id.file;
    state.size = (static_cast<std::uint64_t>(facts.info.nFileSizeHigh) << 32) | facts.info.nFileSizeLow;
    state.mode = facts.basic.FileAttributes;
    state.modified = time(facts.basic.LastWriteTime);
    state.changed = time(facts.basic.ChangeTime);
    return state;
}

// Opens a name of the folder to ask what it is, without standing in anyone's
// way; a link is followed only where asked.
Handle open_to_ask(const std::wstring& path, bool follow_link = false) {
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    return Handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, flags, nullptr));
}

// Opens the page to read it and to hold it until its replacement: nobody
// may open it for writing meanwhile, while a rename over it (which needs
// its deletion shared) stays possible.
HANDLE open_held(const std::wstring& path) {
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

// A folder as a failure names it: C:\site.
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

// What a Windows error means to the rules.
ErrorKind error_kind(DWORD error) {
    switch (error) {
        case ERROR_SHARING_VIOLATION: return ErrorKind::in_use;
        case ERROR_LOCK_VIOLATION: return ErrorKind::locked;
        case ERROR_ACCESS_DENIED: return ErrorKind::access_denied;
        default: return ErrorKind::other;
    }
}

// Short-lived refusals, as while a virus scanner or indexer holds the file.
bool replacement_refusal(DWORD error) { return short_lived(error_kind(error), RetriedStep::replace); }

bool sharing_refusal(DWORD error) { return short_lived(error_kind(error), RetriedStep::open); }

// Runs `step` (which returns 0 or an error) until it works, fails for good,
// or has been refused for about a second.
template <class Step>
DWORD with_retries(Step step, bool (*short_lived)(DWORD)) {
    DWORD error = 0;
    for (int attempt = 0; attempt < retry_attempts; ++attempt) {
        if (attempt > 0) Sleep(retry_delay_ms(attempt));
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
    Handle file;          // the page, open for reading and held (open_held) until its replacement
    std::wstring path;    // the file to replace: the page, or where its link leads
    std::wstring folder;  // that file's folder, with a trailing separator
    FileFacts facts;      // the file when it was opened

    FileId id() const override;
    FileMark mark() const override;
    std::uint64_t links() const override;
};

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

// Takes the hold of a page again while its rename waits. A writer that got
// in during the instant without it is waited for a little, so that the
// page is not left open to others for the whole wait; a page that cannot
// be held is checked before the next try, which takes the hold first.
void hold_again(PageState& page) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        page.file.reset(open_held(page.path));
        if (page.file.valid() || !sharing_refusal(GetLastError())) return;
        Sleep(1);
    }
}

const char* const run_ending = "left as it is: the run is being ended";

// The calls that make, fill, place and remove a page's new file here; the
// order they come in and what is said when one fails are NewFile's. The
// file is made private to the runner and hidden, and is removed through its
// own handle, so that no name but its own is ever touched.
class WindowsNewFile {
public:
    using Error = DWORD;
    using Page = PageState;
    // Windows has always named only the step here.
    static constexpr bool names_folder_when_create_fails = false;

    // Where the file is made, and what it is made with.
    void prepare(const std::wstring& folder, DWORD attributes, SECURITY_ATTRIBUTES* security) {
        folder_ = folder;
        attributes_ = attributes;
        security_ = security;
    }

    Error make(const std::string& name) {
        std::wstring path = folder_ + std::wstring(name.begin(), name.end());
        file_.reset(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC | WRITE_OWNER,
                                FILE_SHARE_DELETE, security_, CREATE_NEW, attributes_, nullptr));
        if (!file_.valid()) return GetLastError();
        path_ = std::move(path);
        return 0;
    }
    bool name_taken(Error error) const { return error == ERROR_FILE_EXISTS; }

    // A page being given up at the end of a session stops between pieces.
    std::optional<std::string> stopping() {
        if (page_write_abandoned()) return std::string(run_ending);
        return std::nullopt;
    }

    Error write(const NewFilePiece& piece, std::size_t& written) {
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

    // The page is held from its read on, so that no program of this system
    // can have opened it for writing since. Where the system cannot replace
    // a file that is still open (Windows before 10, Wine), the hold ends
    // just before the rename; a refused rename takes it again at once, and
    // the page is checked once more before the next try.
    template <class Unchanged>
    Failure replace(const std::string&, PageState& page, Unchanged unchanged) {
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
    Error remove(const std::string&) {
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

    std::string reason(Error error) const { return system_message(error); }

    HANDLE handle() const { return file_.get(); }
    const std::wstring& path() const { return path_; }
    void close() { file_.reset(); }

private:
    // One rename, by the new file's own handle, over the page's name; the
    // name is written as the system's own path (\??\), which every version
    // takes as it is.
    DWORD rename_over(const std::wstring& page, bool while_held) {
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

    std::wstring folder_;
    DWORD attributes_ = 0;
    SECURITY_ATTRIBUTES* security_ = nullptr;
    Handle file_;
    std::wstring path_;
};

// The new content of a page, on its way in. It is written to a new hidden
// file in the page's folder, private to the runner until it has everything
// the page carries, and takes the page's place in one rename. Until then
// the destructor removes it, so whatever fails, the page stays as it was.
// While it exists, the end of a closing session waits for it.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { discard(); }

    // `where` is " in FOLDER" for a folder other than the current one.
    Failure create(TempNames& names, const std::wstring& folder, std::string where, DWORD attributes,
                   SECURITY_ATTRIBUTES* security) {
        if (!begin_page_write()) return std::string(run_ending);
        writing_ = true;
        file_.mechanism().prepare(folder, attributes, security);
        return file_.create(names, std::move(where));
    }
    HANDLE handle() const { return file_.mechanism().handle(); }
    const std::wstring& path() const { return file_.mechanism().path(); }
    Failure write_all(const PageParts& parts) { return file_.write_all(parts); }
    Failure flush() {
        if (!FlushFileBuffers(handle())) return step_failed("cannot write", GetLastError());
        return std::nullopt;
    }
    // Puts the new file in the page's place, if the page is still the file
    // that was read.
    Failure replace(PageState& page) { return file_.replace(page, file_state(page.facts)); }
    // Removes the file, if it has not taken its page's place; says why it
    // could not.
    Failure discard() {
        Failure left = file_.discard();
        file_.mechanism().close();
        if (writing_) end_page_write();
        writing_ = false;
        return left;
    }

private:
    NewFile<WindowsNewFile> file_;
    bool writing_ = false;  // holds the end of a session back until this file is gone
};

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
    TempNames temp_names{random_seed(system_random(), clock_ticks(), GetCurrentProcessId())};
    NewFileSecurity new_file;
    std::unique_ptr<char[]> buffer;     // reused from page to page; grows only
    std::size_t capacity = 0;
    std::vector<PageOutcome> outcomes;  // each page is replaced when staged
    // The listed names that a path could confuse with others
    // (page_names.h), with those others; most folders have none.
    struct Clash {
        bool repeated = false;
        std::vector<std::wstring> aliases;
    };
    std::map<std::wstring, Clash> clashes;

    Impl();
    Failure locate(const PageEntry& page, PageState& state);
    bool leads_to(const std::wstring& path, const FileId& file);
    Failure write_page(PageState& state, const PageParts& parts, PageOutcome& outcome);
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
    std::vector<std::wstring> names;
    do {
        names.push_back(found.cFileName);
        listing.pages.push_back({found.cFileName, to_utf8(found.cFileName), entry_kind(found.dwFileAttributes)});
    } while (FindNextFileW(search, &found));
    DWORD error = GetLastError();
    if (error != ERROR_NO_MORE_FILES) listing.error = system_message(error);
    FindClose(search);
    std::vector<NameClash> clashes = name_clashes(names);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!clashes[i].repeated && clashes[i].aliases.empty()) continue;
        Impl::Clash& clash = impl_->clashes[names[i]];
        clash.repeated = clash.repeated || clashes[i].repeated;
        for (std::size_t alias : clashes[i].aliases) clash.aliases.push_back(names[alias]);
    }
    return listing;
}

// Windows reads ahead on its own when a file is read from its start.
void SystemPageStore::prefetch(const PageEntry&) {}

std::optional<FileId> SystemPageStore::identity(const PageEntry& page) {
    if (!impl_->folder) return std::nullopt;
    Handle file = open_to_ask(*impl_->folder + page.name, true);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.valid() || !GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
    return file_id(info);
}

// Whether a name, opened as it is (a link itself, where the system tells
// links apart), is the file.
bool SystemPageStore::Impl::leads_to(const std::wstring& path, const FileId& file) {
    Handle named = open_to_ask(path);
    BY_HANDLE_FILE_INFORMATION info{};
    return named.valid() && GetFileInformationByHandle(named.get(), &info) && file_id(info) == file;
}

// The file to replace. A page that is a link is replaced through the file
// it leads to, so that the link stays a link; Wine shows a Unix link as a
// plain file, which the system's own path for it then tells apart. That
// path is used only once it is known to lead to the very file that was
// read, and Wine's paths drop trailing dots and spaces, so a name that
// folds like another is checked against it (replace_through).
Failure SystemPageStore::Impl::locate(const PageEntry& page, PageState& state) {
    state.path = *folder + page.name;
    state.folder = *folder;
    auto clash = clashes.find(page.name);
    NameEvidence evidence;
    evidence.repeated = clash != clashes.end() && clash->second.repeated;
    std::wstring target;
    if (DWORD error = final_path(state.file.get(), target)) {
        if (page.kind == EntryKind::link) return step_failed("cannot follow the link", error);
        target = final_folder + page.name;  // a file system that cannot say: the listed name it is
    }
    FileId read = file_id(state.facts.info);
    std::wstring folded(folded_name(page.name));
    evidence.final_is_listed = target == final_folder + page.name;
    evidence.final_is_folded = !evidence.final_is_listed && folded != page.name && target == final_folder + folded;
    evidence.final_leads_here = !evidence.final_is_listed && leads_to(target, read);
    if (clash != clashes.end()) {
        for (const std::wstring& alias : clash->second.aliases) {
            evidence.alias_leads_here = evidence.alias_leads_here || leads_to(*folder + alias, read);
        }
    }
    ReplaceDecision decision = replace_through(evidence);
    if (decision.through == ReplaceThrough::none) return decision.reason;
    if (decision.through == ReplaceThrough::final_name) {
        state.path = std::move(target);
        state.folder = folder_of(state.path);
    }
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
    state->file.reset(open_held(path));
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
Failure SystemPageStore::Impl::write_page(PageState& state, const PageParts& parts, PageOutcome& outcome) {
    if (Failure failure = new_file.prepare()) return failure;
    DWORD page_attributes = state.facts.info.dwFileAttributes;
    TempFile temp;
    std::string where = state.folder == *folder ? std::string() : " in " + shown_folder(state.folder);
    if (Failure failure = temp.create(temp_names, state.folder, std::move(where), creation_attributes(page_attributes),
                                      new_file.attributes())) {
        return failure;
    }
    auto fill_and_replace = [&]() -> Failure {
        if (Failure failure = carry_storage(page_attributes, temp.handle(), outcome.warnings)) return failure;
        if (Failure failure = temp.write_all(parts)) return failure;
        if (Failure failure = carry_streams(state.path, temp.path())) return failure;
        if (Failure failure = carry_security(state.file.get(), temp.handle())) return failure;
        if (Failure failure = carry_attributes(state.facts.basic, temp.handle())) return failure;
        if (Failure failure = temp.flush()) return failure;
        return temp.replace(state);
    };
    if (Failure failure = fill_and_replace()) {
        if (Failure left = temp.discard()) *failure += "; " + *left;
        return failure;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(temp.handle(), &info)) outcome.new_id = file_id(info);
    return std::nullopt;
}

Staging SystemPageStore::stage(LoadedPage page, const PageParts& parts, std::size_t page_index) {
    PageOutcome outcome;
    outcome.page_index = page_index;
    if (Failure failure = impl_->write_page(static_cast<PageState&>(page.opened().handle()), parts, outcome)) return failure;
    impl_->outcomes.push_back(std::move(outcome));
    return {};
}

// Each page is flushed and replaced as it is staged.
bool SystemPageStore::batch_full() const { return true; }

// Each replacement stands on its flushed file: Windows has no portable way
// to flush a folder.
std::vector<std::string> SystemPageStore::flush_replaced_folders() { return {}; }

BatchReport SystemPageStore::commit_batch() {
    BatchReport report;
    report.pages.swap(impl_->outcomes);
    return report;
}

}  // namespace pagefix
