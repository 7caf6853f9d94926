/*
 * Pure rules for sizing a batch and for what a stop does to it, from counts the caller supplies.
 */
#include "batch_rules.h"

#include <algorithm>

namespace pagefix {

std::size_t batch_limit(std::size_t most_pages, std::optional<std::uint64_t> descriptors) {
    if (!descriptors) return most_pages;
    std::uint64_t spare = *descriptors / 2;
    // Two descriptors per page after reserving 16: 1024 descriptors gives 512 spare and room for
    // 248 pages; at 32 or fewer descriptors, room is 1.
    std::uint64_t room = spare > 16 ? (spare - 16) / 2 : 1;
    return std::max<std::size_t>(1, static_cast<std::size_t>(std::min<std::uint64_t>(most_pages, room)));
}

bool batch_full(std::size_t pages, std::size_t link_folders, std::size_t limit, std::size_t bytes,
                std::size_t byte_limit) {
    return pages + link_folders >= limit || bytes >= byte_limit;
}

bool flush_link_folders(std::size_t link_folders, std::size_t limit) { return link_folders > limit / 2; }

StopEffect stop_effect(int stops_asked_before, bool reader_gone) {
    if (reader_gone || stops_asked_before == 0) return StopEffect::finish_batch;
    return StopEffect::give_up_batch;
}

}  // namespace pagefix
