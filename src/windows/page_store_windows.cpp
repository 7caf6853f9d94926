// The Windows store: the run's folder, held open and listed through that
// handle, its leftovers removed, its pages located, opened and read, and
// each one's new file written beside it and committed by a batch of one,
// put together from the units that each do one part of the work (the folder
// and its paths, the opened page, the reader, the new file, what it carries,
// the batch's calls).
#define _CRT_RAND_S  // rand_s: random bits from the system
#include <stdlib.h>

#include "page_store.h"

#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "batch.h"
#include "batch_windows.h"
#include "carry_windows.h"
#include "file_state_windows.h"
#include "folder_path_windows.h"
#include "handle_windows.h"
#include "open_page_windows.h"
#include "page_names.h"
#include "page_reader_windows.h"
#include "retries_windows.h"
#include "temp_file_windows.h"
#include "temp_name.h"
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

// A new file of a run that may have ended: a plain file, named as a run
// names them.
bool is_leftover(std::wstring_view name, DWORD attributes) {
    constexpr std::wstring_view start = L".pagefix-";
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    return name.substr(0, start.size()) == start && is_left_new_file(to_utf8(name));
}

}  // namespace

struct SystemPageStore::Impl {
    Handle here;                                 // the pages' folder, held open; what is listed
    Result<std::wstring> folder = std::string();  // \\?\C:\...\, its path, which leads to it
    std::wstring final_folder;                   // the same, with the links on its way resolved
    TempNames temp_names{random_seed(system_random(), clock_ticks(), GetCurrentProcessId())};
    NewFileSecurity new_file;
    PageReader reader;
    // The listed names that a path could confuse with others
    // (page_names.h), with those others; most folders have none.
    struct Clash {
        bool repeated = false;
        std::vector<std::wstring> aliases;
    };
    std::map<std::wstring, Clash> clashes;
    std::unordered_map<std::wstring, std::uint64_t> listed_files;  // each page's file index, as listed
    std::unordered_map<std::uint64_t, std::uint64_t> replaced;      // the run's new files, by the file each replaced
    std::vector<std::wstring> leftovers;  // the hidden new files of runs that may have ended
    WindowsBatchCalls calls{replaced};
    Batch<WindowsBatchCalls> batch{windows_batch_pages};

    Impl();
    Failure locate(const PageEntry& page, PageState& state);
    bool leads_to(const std::wstring& path, const FileId& file);
    Failure write_beside(PageState& state, const PageParts& parts, TempFile& temp, std::vector<std::string>& warnings);
};

SystemPageStore::Impl::Impl() {
    Result<RunFolder> run_folder = take_run_folder();
    if (!run_folder) {
        folder = run_folder.reason();
        return;
    }
    here = std::move(run_folder->handle);
    folder = std::move(run_folder->path);
    final_folder = *folder;
    std::wstring resolved;
    if (final_path(here.get(), resolved) == 0) final_folder = verbatim_folder(resolved);
}

SystemPageStore::SystemPageStore() : impl_(std::make_unique<Impl>()) {}

SystemPageStore::~SystemPageStore() = default;

// The folder is listed through the handle that the run holds, so the pages
// are the named folder's whatever its path leads to meanwhile; which names
// are pages is what the search for *.htm would return, in its order.
Listing SystemPageStore::list_pages() {
    Listing listing;
    if (!impl_->folder) {
        listing.error = impl_->folder.reason();
        return listing;
    }
    // The whole listing is read before any page changes.
    std::vector<std::wstring> names;
    DWORD error = list_folder(impl_->here.get(), [&](const FolderEntry& entry) {
        if (matches_page_search(entry.name, entry.short_name)) {
            names.emplace_back(entry.name);
            listing.pages.push_back({names.back(), to_utf8(entry.name), entry_kind(entry.attributes)});
            impl_->listed_files[names.back()] = entry.file;
        } else if (is_leftover(entry.name, entry.attributes)) {
            impl_->leftovers.emplace_back(entry.name);
        }
    });
    if (error != 0) listing.error = system_message(error);
    std::vector<NameClash> clashes = name_clashes(names);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!clashes[i].repeated && clashes[i].aliases.empty()) continue;
        Impl::Clash& clash = impl_->clashes[names[i]];
        clash.repeated = clash.repeated || clashes[i].repeated;
        for (std::size_t alias : clashes[i].aliases) clash.aliases.push_back(names[alias]);
    }
    return listing;
}

// A run that is still going holds its new files open, sharing nothing: a
// leftover that is in use is that run's, and is kept without a word.
LeftoverReport SystemPageStore::remove_leftovers() {
    LeftoverReport report;
    for (const std::wstring& name : impl_->leftovers) {
        DWORD error = remove_leftover(*impl_->folder + name);
        if (error != 0 && !held_by_running_run(error_kind(error))) {
            report.not_removed.push_back({to_utf8(name), system_message(error)});
        }
    }
    impl_->leftovers.clear();
    return report;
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
    auto listed = listed_files.find(page.name);
    if (listed != listed_files.end()) {
        auto written = replaced.find(read.file);
        std::optional<std::uint64_t> replaced_file;
        if (written != replaced.end()) replaced_file = written->second;
        evidence.other_file = opens_another_file(page.kind, listed->second, read.file, replaced_file);
    }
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

// Opens the page for reading and holds it (open_page), then finds the file
// that its replacement goes to.
Result<OpenPage> SystemPageStore::open(const PageEntry& page) {
    if (!impl_->folder) return impl_->folder.reason();
    if (page.kind == EntryKind::directory) return std::string("Is a directory");
    std::wstring path = *impl_->folder + page.name;
    auto state = std::make_unique<PageState>();
    if (Failure failure = open_page(path, *state)) return *failure;
    if (Failure failure = impl_->locate(page, *state)) return *failure;
    bool via_link = state->path != path;
    return OpenPage(std::move(state), via_link);
}

Result<LoadedPage> SystemPageStore::read(OpenPage page) { return impl_->reader.read(std::move(page)); }

// The new file gets the content, then everything the page carries; its
// batch flushes it and puts it in the page's place. A failed page's new file
// is removed before this returns.
Failure SystemPageStore::Impl::write_beside(PageState& state, const PageParts& parts, TempFile& temp,
                                            std::vector<std::string>& warnings) {
    if (Failure failure = new_file.prepare()) return failure;
    DWORD page_attributes = state.facts.info.dwFileAttributes;
    std::string where = state.folder == *folder ? std::string() : " in " + shown_folder(state.folder);
    if (Failure failure = temp.create(temp_names, state.folder, std::move(where), creation_attributes(page_attributes),
                                      new_file.attributes())) {
        return failure;
    }
    auto fill = [&]() -> Failure {
        Result<WindowsCarryPlan> plan = new_file_plan(page_attributes, temp.handle());
        if (!plan) return plan.reason();
        carry_storage(*plan, temp.handle(), warnings);
        if (Failure failure = temp.write_all(parts)) return failure;
        if (Failure failure = carry_streams(state.path, temp.path())) return failure;
        if (Failure failure = carry_security(state.file.get(), temp.handle())) return failure;
        return carry_attributes(state.facts.basic, *plan, temp.handle());
    };
    if (Failure failure = fill()) {
        if (Failure left = temp.discard()) *failure += "; " + *left;
        return failure;
    }
    return std::nullopt;
}

Staging SystemPageStore::stage(LoadedPage page, const PageParts& parts, std::size_t page_index) {
    auto temp = std::make_unique<TempFile>();
    std::vector<std::string> warnings;
    PageState& state = static_cast<PageState&>(page.opened().handle());
    if (Failure failure = impl_->write_beside(state, parts, *temp, warnings)) return failure;
    std::size_t bytes = parts[0].size() + parts[1].size() + parts[2].size();
    impl_->batch.add(page_index, bytes, WindowsStaged{std::move(page.opened()), std::move(temp)}, std::move(warnings));
    return {};
}

bool SystemPageStore::batch_full() const { return impl_->batch.full(0); }

BatchReport SystemPageStore::commit_batch() { return impl_->batch.commit(impl_->calls); }

std::vector<std::string> SystemPageStore::flush_replaced_folders() {
    return impl_->batch.flush_replaced_folders(impl_->calls);
}

}  // namespace pagefix
