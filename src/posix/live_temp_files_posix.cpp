#include "live_temp_files_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

namespace pagefix {
namespace {

// More than a batch holds at once (its pages, and one being staged).
constexpr int slots = 4096;
constexpr std::size_t name_size = 40;

enum : int { free_slot = 0, live = 1, being_renamed = 2 };

struct Slot {
    volatile std::sig_atomic_t state = free_slot;
    int folder = -1;
    char name[name_size] = {};
};

Slot table[slots];
int next_free = 0;  // where the search for a free entry starts

}  // namespace

LiveTempFile::LiveTempFile(int folder, const char* name) noexcept {
    if (std::strlen(name) >= name_size) return;
    for (int n = 0; n < slots; ++n) {
        int i = (next_free + n) % slots;
        if (table[i].state != free_slot) continue;
        table[i].folder = folder;
        std::strcpy(table[i].name, name);
        std::atomic_signal_fence(std::memory_order_seq_cst);  // filled in before the handler may see it
        table[i].state = live;
        slot_ = i;
        next_free = (i + 1) % slots;
        return;
    }
}

void LiveTempFile::renaming(bool on) noexcept {
    if (slot_ >= 0) table[slot_].state = on ? being_renamed : live;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void LiveTempFile::forget() noexcept {
    if (slot_ < 0) return;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    table[slot_].state = free_slot;
    slot_ = -1;
}

void remove_live_temp_files() noexcept {
    for (Slot& slot : table) {
        if (slot.state == live) ::unlinkat(slot.folder, slot.name, 0);
    }
}

}  // namespace pagefix
