// Names for the files that pagefix writes next to a page before it replaces
// the page: hidden, unpredictable, and never a page name; which run made
// each, and what a later run that finds one decides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error_kind.h"

namespace pagefix {

// The run's seed for its names: the system's random bits where it gives
// some; else the clock and the process's number, so that two runs started
// in the same instant still draw different names.
inline std::uint64_t random_seed(std::optional<std::uint64_t> system_random, std::uint64_t clock,
                                 std::uint64_t process) {
    if (system_random) return *system_random;
    return clock ^ (process << 32);
}

// Where a run's lock shows that its hidden files in a folder are in use:
// one byte of the folder, or, where the folder takes no such lock from the
// run (a folder it may only pass through, a file system without locks),
// the same byte of each file itself. A run takes it before a cleaning run
// could take the file's name for a leftover, and holds it until the name
// is gone.
enum class LockPlace { folder, file };

// ".pagefix-" and twelve letters or digits, then an ending: the first six
// letters are the run's number, drawn once from its seed, the other six
// the file's, drawn from the seed mixed with a counter (splitmix64). The
// first of the file's letters says where the run's lock is.
class TempNames {
public:
    explicit TempNames(std::uint64_t seed) : state_(seed), run_(static_cast<std::uint32_t>(draw() & run_mask)) {}

    // The run's number, which its lock's byte is found from.
    std::uint32_t run() const { return run_; }

    std::string next(const char* ending, LockPlace lock = LockPlace::folder) {
        std::uint64_t file = draw() & run_mask & ~lock_bit;
        if (lock == LockPlace::file) file |= lock_bit;
        std::uint64_t bits = run_ | (file << 30);
        std::string name = ".pagefix-";
        for (int i = 0; i < 12; ++i, bits >>= 5) name += letters[bits & 31];
        return name + ending;
    }

    static constexpr std::uint32_t run_mask = (1u << 30) - 1;
    static constexpr std::uint64_t lock_bit = 0x10;  // of the file's first letter
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz234567";

private:
    std::uint64_t draw() {
        std::uint64_t z = state_ += 0x9e3779b97f4a7c15ULL;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

    std::uint64_t state_;
    std::uint32_t run_;
};

// A name that a run gives its temporary files (".pagefix-" and twelve
// letters or digits, then ".tmp" or ".old"): what a run that was killed may
// leave behind. Names that earlier versions made are known too: their
// letters were all drawn at random, and read as a run's number and a
// lock's place all the same.
struct TemporaryName {
    std::uint32_t run = 0;
    LockPlace lock = LockPlace::folder;
};
std::optional<TemporaryName> temporary_name(std::string_view name);
inline bool is_temporary_name(std::string_view name) { return temporary_name(name).has_value(); }

// The byte that the run `run` locks, of a folder or of a file.
inline std::int64_t run_lock_byte(std::uint32_t run) { return static_cast<std::int64_t>(run); }

// What a cleaning run finds in the way of a lock on a leftover's byte
// (`run_byte`), asked as a write lock would be: nothing, so that the run
// that made the file has ended; the lock a run takes, one byte there, so
// that it is still going; or another lock over it (another program's,
// over the whole folder or a range), behind which a run may hide.
enum class LockFound { none, run, other };
LockFound lock_found(bool locked, std::int64_t start, std::int64_t length, std::int64_t run_byte);

// What a cleaning run does with a leftover, from what its lock says (or
// nothing, where the lock could not be asked): removes it, keeps it for its
// run that is still going, or keeps it without knowing.
enum class LeftoverFate { remove, keep_for_its_run, keep_unknown };
LeftoverFate leftover_fate(std::optional<LockFound> found);

// The leftovers kept without knowing whether their runs are still going:
// told once, as "N files left by earlier runs were kept" and each reason.
class UnknownLeftovers {
public:
    // Another program's lock hides the run behind it.
    void behind_another_lock() { keep("another program holds a lock that could hide a run still going"); }
    // The lock could not be asked (the system's reason).
    void cannot_ask(std::string_view reason) {
        keep("whether a run is still going cannot be asked (" + std::string(reason) + ")");
    }

    std::size_t count() const { return count_; }
    // What is said of them: "N files left by earlier runs were kept", and
    // why; nothing where none was kept.
    std::string what() const;
    std::string why() const;

private:
    void keep(std::string reason);

    std::size_t count_ = 0;
    std::vector<std::string> reasons_;  // each once, in the order met
};

// A run's new file (".tmp") that the run left behind: what a Windows run
// removes. The ".old" names are a Linux run's kept old files, which may be
// the only name of a page's old content until that run's folder is flushed;
// only a Linux run can tell when they may go.
bool is_left_new_file(std::string_view name);

// Whether a leftover that could not be removed belongs to a run still going:
// a Windows run holds its new files open, sharing nothing, so a file in use
// is that run's and is kept without a word; any other refusal is said.
bool held_by_running_run(ErrorKind refusal);

}  // namespace pagefix
