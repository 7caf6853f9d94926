/*
 * Pure checks for deciding whether a page is still the file that was read. same_state compares two
 * snapshots field by field, and windows_file_state maps Windows facts into the same shape.
 * times_may_hide_a_change says when a snapshot's times are too fresh to show a later change, so
 * that a watch is needed. The remaining functions build the messages for pages that cannot be
 * watched, that changed after reading, or whose lease was refused.
 */
#include "change_rules.h"

namespace pagefix {

bool same_state(const FileState& a, const FileState& b) {
    auto same_time = [](const FileTime& x, const FileTime& y) {
        return x.seconds == y.seconds && x.nanoseconds == y.nanoseconds;
    };
    return a.device == b.device && a.file == b.file && a.size == b.size && a.links == b.links && a.mode == b.mode &&
           a.owner == b.owner && a.group == b.group && same_time(a.modified, b.modified) &&
           same_time(a.changed, b.changed);
}

FileState windows_file_state(const WindowsFileFacts& facts) {
    // Converts 100 ns units to seconds and nanoseconds, keeping the 1601 origin: 15'000'000 gives
    // {1, 500'000'000}.
    auto time = [](std::int64_t t) { return FileTime{t / 10'000'000, (t % 10'000'000) * 100}; };
    FileState state;
    state.device = facts.volume;
    state.file = facts.index;
    state.size = facts.size;
    state.links = facts.links;
    state.mode = facts.attributes;
    state.modified = time(facts.last_write);
    state.changed = time(facts.change);
    return state;
}

bool times_may_hide_a_change(FileTime changed, FileTime now) {
    // Well above any step: a tick is at most 10 ms, and FAT's 2 s are the
    // coarsest times a file system keeps. A change time in the future of
    // the clock counts as recent.
    constexpr std::int64_t ns_per_s = 1'000'000'000;
    // Zero nanoseconds suggests whole-second or FAT two-second times, so the window widens to 3 s;
    // otherwise 100 ms covers a timer tick.
    const std::int64_t step_ns = changed.nanoseconds == 0 ? 3 * ns_per_s : ns_per_s / 10;
    std::int64_t age_s = now.seconds - changed.seconds;
    if (age_s < 0) return true;
    if (age_s > 3) return false;
    // Example: changed {100, 0}, now {102, 500'000'000}: 2.5 s is under the 3 s step, so true.
    // With changed {100, 200}, the step is 0.1 s, so false.
    return age_s * ns_per_s + (now.nanoseconds - changed.nanoseconds) < step_ns;
}

namespace {

std::string cannot_watch(std::string_view why) {
    return "cannot watch it for changes by others (" + std::string(why) +
           "), and its times alone could miss one; left as it is";
}

}  // namespace

std::string unwatchable(ErrorKind error, std::string_view system_reason, bool by_name) {
    std::string why = by_name ? "/proc is not mounted, and by its name: " : "";
    // The no_room case gets a plain explanation in place of the system's message, and by_name puts
    // the reason a name was watched ahead of it.
    why += error == ErrorKind::no_room ? "the user's limit of inotify watches is reached" : std::string(system_reason);
    return cannot_watch(why);
}

std::string unwatchable_path_moved(std::string_view folder) {
    return cannot_watch("/proc is not mounted, and the path of " + std::string(folder) + " leads elsewhere now");
}

std::optional<std::string> changed_after_read(bool watch_saw_change, bool changes_overflowed) {
    // A seen change is checked before an overflow, so the definite message wins over the possible
    // one.
    if (watch_saw_change) return std::string(changed_while_rewritten);
    if (changes_overflowed) {
        return std::string("may have changed while being rewritten (more changes came than could be followed); "
                           "left as it is");
    }
    return std::nullopt;
}

// Always asked for the runner's own pages; for others, only until one refusal has shown the runner
// lacks the right.
bool ask_for_lease(bool runners_page, bool refused_to_runner) { return runners_page || !refused_to_runner; }

std::optional<std::string> lease_refused(ErrorKind error) {
    // Only in_use leaves the page as it is; every other error returns nothing, and the page
    // proceeds without a lease.
    if (error == ErrorKind::in_use) return std::string(open_for_writing);
    return std::nullopt;
}

}  // namespace pagefix
