#include "batch_posix.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <optional>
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
#include "run_ledger.h"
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
                     Staged& staged, std::vector<std::string>& warnings) {
    TempFile& temp = staged.temp;
    struct stat file_stat = temp.made();
    CarriedPage page{state.file.get(), state.st, state.folder->fd.get(), state.name};
    Result<CarryPlan> plan = carry_owner_and_plan(page, temp.fd(), file_stat, state.folder->traits,
                                                  facts.keeps_hints, static_cast<unsigned>(runner));
    if (!plan) return plan.reason();
    if (Failure failure = carry_before_content(temp.fd(), *plan, warnings)) return failure;
    if (Failure failure = temp.write_all(parts)) return failure;
    start_writeback(temp.fd(), parts);
    if (Failure failure = carry_after_content(page.fd, temp.fd(), *plan, warnings)) return failure;
    staged.id = file_id(file_stat);
    return std::nullopt;
}

}  // namespace

PosixBatch::PosixBatch(uid_t runner, ChangeWatch& watch, const LinkFolders& link_folders)
    : runner_(runner),
      link_folders_(link_folders),
      temp_names_(random_seed(system_random(), static_cast<std::uint64_t>(std::time(nullptr)),
                              static_cast<std::uint64_t>(::getpid()))),
      calls_(file_systems_, watch, link_folders) {}

void PosixBatch::fit_descriptor_limit() {
    rlimit files{};
    std::optional<std::uint64_t> descriptors;
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        descriptors = static_cast<std::uint64_t>(files.rlim_cur);
    }
    batch_.set_limit(batch_limit(most_batch_pages, descriptors));
}

Staging PosixBatch::stage(LoadedPage page, const PageParts& parts, std::size_t page_index) {
    PageState& state = static_cast<PageState&>(page.opened().handle());
    if (Failure refused = folder_refuses_replacement(state.folder->traits.append_only, state.folder->where())) {
        return refused;
    }
    // Whether the page waits for the batch to commit, where it finds no room.
    bool holds_files = !batch_.empty(), watched = state.watch >= 0;
    auto no_room = [=](int error) { return stage_after_commit(error_kind(error), holds_files, watched); };
    Staged staged;
    staged.page = state.name;
    staged.read_state = state.st;
    staged.watch = state.watch;
    staged.made = clock_now();
    TempFile& temp = staged.temp;
    if (Failure failure = temp.create(state.folder, temp_names_)) {
        if (no_room(errno)) return Staging(std::move(page));
        return failure;
    }
    const FileSystemFacts& facts = file_systems_.of(state.file.get(), state.st.st_dev).facts;
    std::vector<std::string> warnings;
    if (Failure failure = write_beside(state, parts, facts, runner_, staged, warnings)) {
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
    std::size_t bytes = staged.bytes;
    batch_.add(page_index, bytes, std::move(staged), std::move(warnings));
    return {};
}

FlushFacts PosixBatchCalls::flush_facts(const Staged& staged) {
    FileSystemKnown& known = file_systems_.of(staged.temp.fd(), staged.read_state.st_dev);
    if (!known.flush) known.flush = flush_facts_of(staged.temp.fd());
    return *known.flush;
}

std::uint64_t PosixBatchCalls::others_dirty(std::uint64_t ours) {
    std::uint64_t all = unwritten_bytes();
    return all > ours ? all - ours : 0;
}

std::optional<std::string> PosixBatchCalls::flush_whole(const Staged& staged) {
    if (flush_file_system(staged.temp.fd())) return std::nullopt;
    return system_reason(errno);
}

std::optional<std::string> PosixBatchCalls::flush_file(const Staged& staged) {
    if (::fsync(staged.temp.fd()) == 0) return std::nullopt;
    return system_reason(errno);
}

// The watch of a page changed a moment before it was read, and the lease
// that a program opening it for writing breaks.
std::optional<std::string> PosixBatchCalls::changed_since_read(Staged& staged) {
    if (Failure failure = watch_.changed_since_read(staged.watch)) return failure;
    if (staged.lease.broken()) return std::string(changed_while_rewritten);
    return std::nullopt;
}

std::optional<std::string> PosixBatchCalls::replace(Staged& staged, bool keep_old_name) {
    return staged.temp.replace(staged.page, staged.read_state, staged.page_file.get(), keep_old_name);
}

// The rename changed the new file's change time: where the clock can stand
// in for it (mark_by_clock), the file is not asked.
void PosixBatchCalls::placed(Staged& staged, PageOutcome& outcome) {
    int fd = staged.temp.fd();
    FileSystemKnown& known = file_systems_.of(fd, staged.read_state.st_dev);
    outcome.new_id = staged.id;
    std::optional<std::uint64_t> generation = generation_of(fd, &known.generations);
    if (auto mark = mark_by_clock(known.facts.our_clock, staged.made, fine_clock_now(), staged.bytes, generation)) {
        outcome.new_mark = *mark;
    } else if (struct stat left {}; ::fstat(fd, &left) == 0) {
        outcome.new_mark = file_mark(left, generation);
    }
}

std::optional<std::string> PosixBatchCalls::flush_folder(const Folder& folder) {
    if (::fsync(folder->fd.get()) == 0) return std::nullopt;
    return system_reason(errno);
}

// The batch's pages and new files were opened one after another, and mostly
// hold neighbouring numbers: they are closed together.
void PosixBatchCalls::close_all(std::vector<Staged*>& pages) {
    std::vector<int> done;
    for (Staged* staged : pages) {
        if (int fd = staged->temp.release_fd(); fd >= 0) done.push_back(fd);
        staged->lease.forget();
        if (staged->page_file.valid()) done.push_back(staged->page_file.release());
    }
    pagefix::close_all(done);
}

}  // namespace pagefix
