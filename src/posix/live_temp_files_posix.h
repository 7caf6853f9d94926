// The run's new files that have not taken their page's place yet, kept
// where a signal handler can reach them: a second stop removes them before
// the process ends, without waiting for the page or the batch in hand.
#pragma once

#include <utility>

namespace pagefix {

// Removes every known new file that is not being renamed. Safe in a signal
// handler: it only reads a static table and calls unlinkat.
void remove_live_temp_files() noexcept;

// One new file's entry in the table, for as long as the file holds new
// content under its temporary name. The folder's descriptor must stay open
// while the entry lives. Without a free entry the file is not known, and a
// second stop leaves it, as a kill would.
class LiveTempFile {
public:
    LiveTempFile() = default;
    LiveTempFile(int folder, const char* name) noexcept;
    LiveTempFile(LiveTempFile&& other) noexcept : slot_(std::exchange(other.slot_, -1)) {}
    LiveTempFile& operator=(LiveTempFile&& other) noexcept {
        if (this != &other) {
            forget();
            slot_ = std::exchange(other.slot_, -1);
        }
        return *this;
    }
    LiveTempFile(const LiveTempFile&) = delete;
    LiveTempFile& operator=(const LiveTempFile&) = delete;
    ~LiveTempFile() { forget(); }

    // While the file is being renamed its name may already hold the page's
    // old content (names swapped): the handler then leaves it.
    void renaming(bool on) noexcept;
    void forget() noexcept;

private:
    int slot_ = -1;
};

}  // namespace pagefix
