/*
 * Runs the in-memory store's side of a run. Names lead to numbered files, and each opened page
 * becomes a FakeHandle that copies its file's details and counts itself in open_ until destroyed.
 * A run goes open, read, stage, then commit_batch. Each step is first recorded, which fires any
 * one-shot hook, and then checked against the faults a test planted. The store notes as violations
 * any read while another page's bytes are still in use, and any commit while a staged page's old
 * file is held open. FakeConsole keeps every line and flags a stop once the chosen page is
 * announced.
 */
#include "fake_page_store.h"

#include <new>

namespace pagefix {

namespace {

// All fake files share this device, so two FileIds differ only by the number each file currently
// carries.
constexpr std::uint64_t device = 7;

FileId fake_id(std::uint64_t file) { return {device, file}; }

}  // namespace

// An opened page: the file as it was when opened. It counts itself open,
// so that a commit can see a file still held while it is replaced.
class FakeHandle final : public PageHandle {
public:
    // The file's number, generation, size and name count are copied at opening, so a later
    // replacement or give_number does not change what this handle reports; files_.at throws if the
    // name's file is gone.
    FakeHandle(FakePageStore& store, std::string page, const FakePageStore::Name& name)
        : store_(store), page_(std::move(page)), target_(name.name), file_(name.file) {
        const FakePageStore::File& file = store_.files_.at(file_);
        number_ = file.number;
        generation_ = file.generation;
        size_ = file.content.size();
        links_ = file.names;
        ++store_.open_[file_];
    }
    // Undoes the constructor's open count and, if read, the loaded count, so both tallies drop
    // only when the handle itself is destroyed.
    ~FakeHandle() override {
        --store_.open_[file_];
        if (loaded_) --store_.loaded_;
    }
    FakeHandle(const FakeHandle&) = delete;
    FakeHandle& operator=(const FakeHandle&) = delete;

    FileId id() const override { return fake_id(number_); }
    // size_ and generation_ come from the opening, so a file replaced since then yields a
    // different mark from the commit's new_mark.
    FileMark mark() const override { return {true, {}, size_, generation_, {}}; }
    std::uint64_t links() const override { return links_; }

    const std::string& page() const { return page_; }
    const std::string& target() const { return target_; }
    std::uint64_t file() const { return file_; }
    void loaded() {
        loaded_ = true;
        ++store_.loaded_;
    }

private:
    FakePageStore& store_;
    std::string page_;    // the listed name
    std::string target_;  // the name of the file it leads to
    std::uint64_t file_;
    std::uint64_t number_ = 0;
    std::uint64_t generation_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t links_ = 0;
    bool loaded_ = false;
};

// Number and generation both start as the same fresh counter value; only give_number later changes
// the number. So two files can share a number yet differ in generation. The name count starts at 0
// and callers raise it.
std::uint64_t FakePageStore::new_file(std::string content) {
    std::uint64_t number = next_file_++;
    files_[number] = File{std::move(content), number, number, 0};
    return number;
}

void FakePageStore::add_file(const std::string& name, std::string content, bool listed) {
    std::uint64_t file = new_file(std::move(content));
    ++files_[file].names;
    names_.push_back({name, file, std::nullopt, listed});
}

void FakePageStore::add_hard_link(const std::string& name, const std::string& existing, bool listed) {
    std::uint64_t file = find(existing)->file;
    ++files_[file].names;
    names_.push_back({name, file, std::nullopt, listed});
}

void FakePageStore::add_link(const std::string& name, const std::string& target) {
    names_.push_back({name, 0, target, true});
}

// Example: with "a" on file 1 and "b" on file 2, give_number("a", "b") drops the name "b" and
// lowers file 2's name count to 0. File 1 then reports number 2 while keeping generation 1. The
// erase position is the pointer's offset within names_.
void FakePageStore::give_number(const std::string& name, const std::string& gone) {
    Name* taken = find(gone);
    files_.at(find(name)->file).number = files_.at(taken->file).number;
    --files_.at(taken->file).names;
    names_.erase(names_.begin() + (taken - names_.data()));
}

void FakePageStore::after(std::string call, std::function<void()> action) {
    hooks_.emplace_back(std::move(call), std::move(action));
}

// Each hook runs at most once: std::exchange empties its action before calling it, so a later call
// with the same name skips it. The call is already in calls_ when the action runs.
void FakePageStore::record(std::string call) {
    calls_.push_back(call);
    for (auto& [when, action] : hooks_) {
        if (when == call && action) std::exchange(action, nullptr)();
    }
}

void FakePageStore::fail(const std::string& name, Step step, std::string reason) {
    faults_[{name, step}] = std::move(reason);
}

void FakePageStore::fail_flush(std::size_t commit_number, std::string error) {
    flush_errors_[commit_number].push_back(std::move(error));
}

void FakePageStore::note_for(const std::string& name, std::string warning) {
    notes_[name].push_back(std::move(warning));
}

FakePageStore::Name* FakePageStore::find(const std::string& name) {
    for (Name& entry : names_) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

const FakePageStore::Name* FakePageStore::find(const std::string& name) const {
    return const_cast<FakePageStore*>(this)->find(name);
}

// Follows at most one link: a link to a link, or to a missing name, resolves to nullptr.
const FakePageStore::Name* FakePageStore::resolve(const std::string& name) const {
    const Name* entry = find(name);
    if (entry != nullptr && entry->target) entry = find(*entry->target);
    return entry != nullptr && !entry->target ? entry : nullptr;
}

std::string FakePageStore::content(const std::string& name) const {
    const Name* entry = resolve(name);
    return entry != nullptr ? files_.at(entry->file).content : std::string();
}

FileId FakePageStore::id_of(const std::string& name) const {
    const Name* entry = resolve(name);
    return entry != nullptr ? fake_id(files_.at(entry->file).number) : FileId{};
}

// A planted fault stays and hits every call for that name and step; only no_room is erased after
// use, in stage.
Failure FakePageStore::fault(const std::string& name, Step step) {
    auto it = faults_.find({name, step});
    if (it == faults_.end()) return std::nullopt;
    return it->second;
}

Listing FakePageStore::list_pages() {
    Listing listing;
    listing.error = listing_error_;
    if (listing.error) return listing;
    for (const Name& entry : names_) {
        if (!entry.listed) continue;
        // The tests' names are ASCII: the same in either kind of string.
        NativeName native(entry.name.begin(), entry.name.end());
        listing.pages.push_back({native, entry.name, entry.target ? EntryKind::link : EntryKind::regular});
    }
    return listing;
}

std::optional<FileId> FakePageStore::identity(const PageEntry& page) {
    ++identity_calls_;
    const Name* entry = resolve(page.display);
    if (entry == nullptr) return std::nullopt;
    return fake_id(files_.at(entry->file).number);
}

Result<OpenPage> FakePageStore::open(const PageEntry& page) {
    record("open " + page.display);
    if (Failure failure = fault(page.display, Step::open)) return *failure;
    const Name* entry = resolve(page.display);
    if (entry == nullptr) return std::string("cannot open: No such file or directory");
    // find cannot return null here, since resolve succeeded; via_link tells whether the listed
    // name itself is a link.
    bool via_link = find(page.display)->target.has_value();
    return OpenPage(std::make_unique<FakeHandle>(*this, page.display, *entry), via_link);
}

Result<LoadedPage> FakePageStore::read(OpenPage page) {
    auto& handle = static_cast<FakeHandle&>(page.handle());
    record("read " + handle.page());
    // The bytes live in one buffer, as in the real store: a page read
    // before the last one was staged would lose its bytes.
    if (loaded_ > 0) violations_.push_back("read " + handle.page() + " while another page's bytes are in use");
    // The memory fault is checked before the read fault, so a page planted with both throws
    // std::bad_alloc.
    if (fault(handle.page(), Step::read_memory)) throw std::bad_alloc();
    if (Failure failure = fault(handle.page(), Step::read)) return *failure;
    buffer_ = files_.at(handle.file()).content;
    buffer_.reserve(buffer_.size() + 1);
    handle.loaded();
    return LoadedPage(std::move(page), buffer_.data(), buffer_.size());
}

Staging FakePageStore::stage(LoadedPage page, const PageParts& parts, std::size_t page_index) {
    auto& handle = static_cast<FakeHandle&>(page.opened().handle());
    record("stage " + handle.page());
    if (Failure failure = fault(handle.page(), Step::stage)) return failure;
    // The first no_room stage hands the page back for a later batch if other pages are staged, and
    // fails if none are. Either way the fault is erased, so a retry stages normally.
    if (auto room = faults_.find({handle.page(), Step::no_room}); room != faults_.end()) {
        std::string reason = room->second;
        faults_.erase(room);
        if (batch_.empty()) return Failure(reason);  // nothing would give room back
        return Staging(std::move(page));
    }
    std::string content;
    for (std::string_view part : parts) content += part;
    // The target name is kept, not the listed one, so a commit through a link replaces the file
    // the link leads to.
    batch_.push_back({page_index, handle.page(), handle.target(), handle.file(), std::move(content)});
    return {};
}

BatchReport FakePageStore::commit_batch() {
    record("commit");
    ++commits_;
    BatchReport report;
    for (Staged& staged : batch_) {
        // A file still held open cannot be replaced everywhere (Windows).
        if (open_[staged.old_file] > 0) violations_.push_back("commit while " + staged.page + "'s file is open");
        // This throw leaves batch_ uncleared, and pages earlier in the loop are already replaced.
        if (fault(staged.page, Step::commit_memory)) throw std::bad_alloc();
        PageOutcome outcome;
        outcome.page_index = staged.page_index;
        outcome.failure = fault(staged.page, Step::commit);
        if (!outcome.failure) {
            // The target gets a brand-new file with one name, while other hard links keep the old
            // file, whose name count drops by one.
            record("replace " + staged.target);
            Name& name = *find(staged.target);
            --files_[name.file].names;
            name.file = new_file(std::move(staged.content));
            File& file = files_[name.file];
            file.names = 1;
            outcome.new_id = fake_id(file.number);
            outcome.new_mark = {true, {}, file.content.size(), file.generation, {}};
            outcome.warnings = notes_[staged.page];
        }
        report.pages.push_back(std::move(outcome));
    }
    batch_.clear();
    // commits_ numbers commits from 1, so fail_flush(1, ...) reports on the first commit_batch;
    // operator[] gives no errors for an unplanned number.
    report.errors = flush_errors_[commits_];
    return report;
}

std::vector<std::string> FakePageStore::flush_replaced_folders() {
    record("flush folders");
    // Pages still staged here mean a flush came before their commit.
    if (!batch_.empty()) violations_.push_back("flush folders with pages still staged");
    return folder_flush_errors_;
}

void FakeConsole::line(Stream stream, std::string_view text) {
    lines.push_back((stream == Stream::out ? "out: " : "err: ") + std::string(text));
    // A stop is asked only when the out stream gets exactly "Processing NAME..." for stop_after,
    // and it stays set afterwards.
    if (!stop_after.empty() && stream == Stream::out && text == "Processing " + stop_after + "...") stop_ = true;
}

}  // namespace pagefix
