#include "batch_posix.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <utility>

#if defined(__APPLE__)
#include <sys/random.h>  // getentropy
#endif

#include "batch_rules.h"
#include "call_rules.h"
#include "carry_posix.h"
#include "change_rules.h"
#include "fd_posix.h"
#include "file_state_posix.h"
#include "flush_posix.h"
#include "open_page_posix.h"
#include "staging_rules.h"

namespace pagefix {
namespace {

// Random bits from the system, where it has them to give.
std::optional<std::uint64_t> system_random() {
    std::uint64_t bits = 0;
    if (::getentropy(&bits, sizeof bits) != 0) return std::nullopt;
    return bits;
}

// A large page's new content starts on its way to the disk as soon as it
// is written (see start_writeback_early).
void start_writeback(int file, const PageParts& parts) {
#ifdef __linux__
    std::size_t bytes = parts[0].size() + parts[1].size() + parts[2].size();
    if (start_writeback_early(bytes)) ::sync_file_range(file, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)file, (void)parts;
#endif
}

// The new file gets the page's owner first, then its flags, its content,
// and what else it carries (see carry_plan.h).
Failure write_beside(const PageState& state, const PageParts& parts, const FileSystemFacts& facts, uid_t runner,
                     Staged& staged) {
    TempFile& temp = staged.temp;
    struct stat file_stat = temp.made();
    CarriedPage page{state.file.get(), state.st, state.folder->fd.get(), state.name};
    Result<CarryPlan> plan = carry_owner_and_plan(page, temp.fd(), file_stat, state.folder->traits,
                                                  facts.keeps_hints, static_cast<unsigned>(runner));
    if (!plan) return plan.reason();
    if (Failure failure = carry_before_content(temp.fd(), *plan, staged.warnings)) return failure;
    if (Failure failure = temp.write_all(parts)) return failure;
    start_writeback(temp.fd(), parts);
    if (Failure failure = carry_after_content(page.fd, temp.fd(), *plan, staged.warnings)) return failure;
    staged.id = file_id(file_stat);
    return std::nullopt;
}

}  // namespace

Batch::Batch(uid_t runner)
    : runner_(runner),
      temp_names_(random_seed(system_random(), static_cast<std::uint64_t>(std::time(nullptr)),
                              static_cast<std::uint64_t>(::getpid()))),
      limit_(most_batch_pages) {}

void Batch::fit_descriptor_limit() {
    rlimit files{};
    std::optional<std::uint64_t> descriptors;
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        descriptors = static_cast<std::uint64_t>(files.rlim_cur);
    }
    limit_ = pagefix::batch_limit(most_batch_pages, descriptors);
}

Staging Batch::stage(LoadedPage page, const PageParts& parts, std::size_t page_index) {
    PageState& state = static_cast<PageState&>(page.opened().handle());
    if (Failure refused = folder_refuses_replacement(state.folder->traits.append_only, state.folder->where())) {
        return refused;
    }
    // Whether the page waits for the batch to commit, where it finds no room.
    bool holds_files = !pages_.empty(), watched = state.watch >= 0;
    auto no_room = [=](int error) { return stage_after_commit(error_kind(error), holds_files, watched); };
    Staged staged{page_index, Fd(), PageLease(), TempFile(), {}, state.name, state.st, 0, state.watch, {}, clock_now()};
    TempFile& temp = staged.temp;
    if (Failure failure = temp.create(state.folder, temp_names_)) {
        if (no_room(errno)) return Staging(std::move(page));
        return failure;
    }
    const FileSystemFacts& facts = file_systems_.of(state.file.get(), state.st.st_dev).facts;
    if (Failure failure = write_beside(state, parts, facts, runner_, staged)) {
        int error = errno;
        if (Failure left = temp.discard()) return Failure(*failure + "; " + *left);
        if (no_room(error)) return Staging(std::move(page));
        return failure;
    }
    for (std::string_view part : parts) staged.bytes += part.size();
    // The page stays open until its replacement, so that its lease tells of
    // a program that opens it for writing meanwhile.
    staged.page_file = std::move(state.file);
    staged.lease = std::move(state.lease);
    bytes_ += staged.bytes;
    pages_.push_back(std::move(staged));
    return {};
}

bool Batch::full(std::size_t link_folders) const {
    return pagefix::batch_full(pages_.size(), link_folders, limit_, bytes_, most_batch_bytes);
}

// Flushes the batch's new files, one file system at a time; then each new
// file whose flush worked replaces its page, in order; then the folders
// that changed are flushed, so that the replacements last too.
BatchReport Batch::commit(ChangeWatch& watch) {
    std::vector<Staged>& batch = pages_;
    std::vector<Failure> flushed(batch.size());
    std::map<dev_t, std::vector<std::size_t>> by_device;
    for (std::size_t i = 0; i < batch.size(); ++i) by_device[batch[i].read_state.st_dev].push_back(i);
    for (const auto& [device, members] : by_device) {
        std::vector<int> files;
        for (std::size_t i : members) files.push_back(batch[i].temp.fd());
        std::vector<Failure> failures = flush_files(files, bytes_);
        for (std::size_t k = 0; k < members.size(); ++k) flushed[members[k]] = std::move(failures[k]);
    }
    BatchReport report;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        Staged& staged = batch[i];
        PageOutcome outcome;
        outcome.page_index = staged.page_index;
        outcome.failure = std::move(flushed[i]);
        if (!outcome.failure) outcome.failure = watch.changed_since_read(staged.watch);
        if (!outcome.failure && staged.lease.broken()) outcome.failure = std::string(changed_while_rewritten);
        if (!outcome.failure) outcome.failure = staged.temp.replace(staged.page, staged.read_state, staged.page_file.get());
        if (outcome.failure) {
            if (Failure left = staged.temp.discard()) *outcome.failure += "; " + *left;
        }
        if (!outcome.failure) {
            // The rename changed the new file's change time. Where the file
            // system stamps it with this system's clock, it lies between the
            // second in which the file was made (some keep whole seconds
            // only) and the clock now; elsewhere it is asked.
            FileSystemKnown& known = file_systems_.of(staged.temp.fd(), staged.read_state.st_dev);
            FileTime now = fine_clock_now();
            FileTime made{staged.made.seconds, 0};
            outcome.new_id = staged.id;
            int fd = staged.temp.fd();
            if (known.facts.our_clock && !(now < made)) {
                outcome.new_mark = {true, made, staged.bytes, generation_of(fd, &known.generations), now};
            } else if (struct stat left {}; ::fstat(fd, &left) == 0) {
                outcome.new_mark = file_mark(fd, left, &known.generations);
            }
            outcome.warnings = std::move(staged.warnings);
        }
        report.pages.push_back(std::move(outcome));
    }
    report.errors = flush_folders();
    // The batch's pages and new files were opened one after another, and
    // mostly hold neighbouring numbers: they are closed together.
    std::vector<int> done;
    for (Staged& staged : batch) {
        if (int fd = staged.temp.release_fd(); fd >= 0) done.push_back(fd);
        staged.lease.forget();
        if (staged.page_file.valid()) done.push_back(staged.page_file.release());
    }
    close_all(done);
    batch.clear();
    bytes_ = 0;
    return report;
}

// Folders whose pages were replaced wait for the end of the run to be
// flushed: a later batch's flush of the file system makes their renames last
// meanwhile, and a crash before that leaves each page old or new alike. A
// folder that may not be read is flushed now, through a new file in it; so
// is a folder whose replaced files keep a second name until it is flushed,
// and then those names go.
std::vector<std::string> Batch::flush_folders() {
    std::vector<std::string> failures;
    std::set<const Folder*> unflushed;
    for (Staged& staged : pages_) {
        std::shared_ptr<Folder> folder = staged.temp.folder_ref();
        if (folder->dirty && folder->readable && !folder->keeps_old_names) {
            if (std::find(to_flush_.begin(), to_flush_.end(), folder) == to_flush_.end()) to_flush_.push_back(folder);
        } else if (folder->dirty) {
            folder->dirty = false;
            bool flushed = folder->readable ? ::fsync(folder->fd.get()) == 0 : flush_through_file(*folder);
            if (!flushed) {
                failures.push_back(step_failed("cannot flush " + folder->described(), errno));
                unflushed.insert(folder.get());
            }
        }
        if (unflushed.count(folder.get()) != 0) {
            std::string kept = staged.temp.keep_old_name();
            if (!kept.empty()) failures.push_back(staged.page + ": its old file keeps the name " + kept + folder->where());
        } else if (Failure left = staged.temp.drop_old_name()) {
            failures.push_back(staged.page + ": " + *left);
        }
    }
    return failures;
}

// A folder that may not be read cannot be flushed itself; its file system
// is, through one of the batch's new files in it.
bool Batch::flush_through_file(const Folder& folder) {
    for (const Staged& staged : pages_) {
        // A page that failed gave its new file back: only a replaced one serves.
        if (staged.temp.fd() < 0 || &staged.temp.folder() != &folder) continue;
        return flush_file_system(staged.temp.fd());
    }
    errno = EBADF;
    return false;
}

std::vector<std::string> Batch::flush_replaced_folders() {
    std::vector<std::string> failures;
    for (const std::shared_ptr<Folder>& folder : to_flush_) {
        if (!folder->dirty) continue;
        folder->dirty = false;
        if (::fsync(folder->fd.get()) != 0) failures.push_back(step_failed("cannot flush " + folder->described(), errno));
    }
    to_flush_.clear();
    return failures;
}

}  // namespace pagefix
