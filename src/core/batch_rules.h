// How many pages a batch holds before it commits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace pagefix {

// A batch commits after this many pages or bytes: large enough that one
// flush serves many pages, small enough that a killed run leaves few
// temporary files and the system never holds much of ours unwritten.
inline constexpr std::size_t most_batch_pages = 2048;
inline constexpr std::size_t most_batch_bytes = std::size_t(64) << 20;

// The most pages a batch may hold, given the most it ever holds
// (`most_pages`) and the process's descriptor limit (`descriptors`; none
// where there is no limit or it could not be asked). Each staged page holds
// two descriptors until its batch commits, itself (its lease lasts as long)
// and its new file, and each folder that a link led to stays open until it
// is flushed; half the descriptors, less a few for everything else, is the
// most they take. Never less than one.
std::size_t batch_limit(std::size_t most_pages, std::optional<std::uint64_t> descriptors);

// Whether a batch takes no more pages: its pages and the folders that links
// led to have reached `limit`, or its pages' bytes `byte_limit`.
bool batch_full(std::size_t pages, std::size_t link_folders, std::size_t limit, std::size_t bytes,
                std::size_t byte_limit);

// Whether the folders that links led to, still waiting for their flush, are
// flushed and closed after a batch commits: once they pass half of `limit`,
// where they would leave the next batch little room.
bool flush_link_folders(std::size_t link_folders, std::size_t limit);

// What a stop that is asked for does to the batch in hand. The first
// finishes it (its pages were announced, and a commit is short) and then
// ends the run; a second gives it up at once: its new files go, its pages
// keep their old content. A reader that went away stops the run as a first
// stop does, but is nobody asking twice.
enum class StopEffect { finish_batch, give_up_batch };
StopEffect stop_effect(int stops_asked_before, bool reader_gone);

}  // namespace pagefix
