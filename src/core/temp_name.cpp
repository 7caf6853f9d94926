/*
 * Reads leftover names back into the run number and lock place that TempNames packed into them. It
 * then decides what a cleaning run does with each leftover, and gathers the kept ones into one
 * report.
 */
#include "temp_name.h"

namespace pagefix {

std::optional<TemporaryName> temporary_name(std::string_view name) {
    constexpr std::string_view start = ".pagefix-";
    constexpr std::size_t count = 12;
    // Exactly 25 characters: the 9-character prefix, 12 letters and a 4-character ending.
    if (name.size() != start.size() + count + 4 || name.substr(0, start.size()) != start) return std::nullopt;
    std::string_view ending = name.substr(start.size() + count);
    if (ending != ".tmp" && ending != ".old") return std::nullopt;
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < count; ++i) {
        char c = name[start.size() + i];
        std::uint64_t value = 0;
        if (c >= 'a' && c <= 'z') {
            value = static_cast<std::uint64_t>(c - 'a');
        } else if (c >= '2' && c <= '7') {
            value = static_cast<std::uint64_t>(c - '2') + 26;
        } else {
            return std::nullopt;
        }
        // Letter i carries bits 5i to 5i+4, the reverse of TempNames::next, so 12 letters give 60
        // bits; the run is the low 30.
        bits |= value << (5 * i);
    }
    TemporaryName known;
    known.run = static_cast<std::uint32_t>(bits & TempNames::run_mask);
    // Shifting by 30 leaves the file's part, and lock_bit 0x10 then tests its bit 4, the top bit
    // of the seventh letter, which is the file's first.
    known.lock = ((bits >> 30) & TempNames::lock_bit) != 0 ? LockPlace::file : LockPlace::folder;
    return known;
}

LockFound lock_found(bool locked, std::int64_t start, std::int64_t length, std::int64_t run_byte) {
    if (!locked) return LockFound::none;
    // Only a one-byte lock exactly on the run's byte is a run's; a wider or shifted lock could
    // cover one and counts as other.
    return start == run_byte && length == 1 ? LockFound::run : LockFound::other;
}

LeftoverFate leftover_fate(std::optional<LockFound> found) {
    // A lock that could not be asked is treated like another program's lock: the file is kept,
    // never removed.
    if (!found || *found == LockFound::other) return LeftoverFate::keep_unknown;
    return *found == LockFound::none ? LeftoverFate::remove : LeftoverFate::keep_for_its_run;
}

void UnknownLeftovers::keep(std::string reason) {
    ++count_;
    for (const std::string& known : reasons_) {
        // A repeated reason still counts its file, but is listed once.
        if (known == reason) return;
    }
    reasons_.push_back(std::move(reason));
}

std::string UnknownLeftovers::what() const {
    if (count_ == 0) return std::string();
    if (count_ == 1) return "1 file left by an earlier run was kept";
    return std::to_string(count_) + " files left by earlier runs were kept";
}

std::string UnknownLeftovers::why() const {
    std::string text;
    for (const std::string& reason : reasons_) text += (text.empty() ? "" : "; ") + reason;
    return text;
}

bool is_left_new_file(std::string_view name) {
    // The full name shape is checked first, so only a valid temporary name ending in .tmp
    // qualifies; .old names never do.
    return is_temporary_name(name) && name.substr(name.size() - 4) == ".tmp";
}

bool held_by_running_run(ErrorKind refusal) { return refusal == ErrorKind::in_use; }

}  // namespace pagefix
