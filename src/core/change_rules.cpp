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

bool times_may_hide_a_change(FileTime changed, FileTime now) {
    // Well above any step: a tick is at most 10 ms, and FAT's 2 s are the
    // coarsest times a file system keeps. A change time in the future of
    // the clock counts as recent.
    constexpr std::int64_t ns_per_s = 1'000'000'000;
    const std::int64_t step_ns = changed.nanoseconds == 0 ? 3 * ns_per_s : ns_per_s / 10;
    std::int64_t age_s = now.seconds - changed.seconds;
    if (age_s < 0) return true;
    if (age_s > 3) return false;
    return age_s * ns_per_s + (now.nanoseconds - changed.nanoseconds) < step_ns;
}

}  // namespace pagefix
