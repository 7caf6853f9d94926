// Names for the files that pagefix writes next to a page before it replaces
// the page: hidden, unpredictable, and never a page name; and how a later
// run knows them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// ".pagefix-XXXXXXXXXXXX" and an ending, twelve random letters and digits
// drawn from the run's random seed mixed with a counter (splitmix64).
class TempNames {
public:
    explicit TempNames(std::uint64_t seed) : state_(seed) {}

    std::string next(const char* ending) {
        static const char digits[] = "abcdefghijklmnopqrstuvwxyz234567";
        std::uint64_t z = state_ += 0x9e3779b97f4a7c15ULL;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        std::string name = ".pagefix-";
        for (int i = 0; i < 12; ++i, z >>= 5) name += digits[z & 31];
        return name + ending;
    }

private:
    std::uint64_t state_;
};

// Whether a name is one that a run gives its temporary files
// (".pagefix-" and twelve letters or digits, then ".tmp" or ".old"): what a
// run that was killed may leave behind.
bool is_temporary_name(std::string_view name);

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
