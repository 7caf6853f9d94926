/*
 * Bookkeeping for files a run rewrote: whether a file found under a written file's number is still
 * that file, a clock-based mark for when no change time was asked, the later pages that share a
 * file, and the wording of the hard-link note. mark_by_clock builds a FileMark of the kind that
 * same_written_file compares.
 */
#include "run_ledger.h"

#include <algorithm>

namespace pagefix {

bool same_written_file(const FileMark& written, const FileMark& found) {
    // Without marks on both sides only the number is there to go by, so the file counts as the
    // same.
    if (!written.known || !found.known) return true;
    if (written.generation && found.generation && *written.generation != *found.generation) return false;
    if (written.size != found.size) return false;
    if (written.changed_by) return !(found.changed < written.changed) && !(*written.changed_by < found.changed);
    return written.changed == found.changed;
}

std::optional<FileMark> mark_by_clock(bool our_clock, FileTime made, FileTime now, std::uint64_t size,
                                      std::optional<std::uint64_t> generation) {
    // Truncating to the whole second gives a lower bound on the change time: made 100.7 s and now
    // 101.2 s give the window 100.0 to 101.2, which a found change time of 100.9 fits.
    FileTime second{made.seconds, 0};
    // A clock reading earlier than that second cannot bound the change, so no mark is made.
    if (!our_clock || now < second) return std::nullopt;
    return FileMark{true, second, size, generation, now};
}

NameIndex::NameIndex(const std::vector<std::optional<FileId>>& names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Positions are pushed in increasing order, which keeps each vector sorted, as upper_bound
        // in later requires.
        if (names[i]) positions_[*names[i]].push_back(i);
    }
}

std::vector<std::size_t> NameIndex::later(std::size_t index, FileId file) const {
    auto it = positions_.find(file);
    if (it == positions_.end()) return {};
    auto after = std::upper_bound(it->second.begin(), it->second.end(), index);
    return {after, it->second.end()};
}

std::string hard_link_note(std::uint64_t links, std::size_t later_pages, bool through_link) {
    // Example: links 3 and later_pages 1 give others 2 and rest 1, so the note names one later
    // page and one name that keeps the old content.
    std::uint64_t others = links - 1;
    std::string note = through_link ? "links to a file with " + std::to_string(links) +
                                          " hard links; the name it leads to now has a file of its own"
                                    : "has " + std::to_string(links) + " hard links; this name now has a file of its own";
    auto names = [](std::uint64_t n) { return n == 1 ? std::string("name") : std::to_string(n) + " names"; };
    if (later_pages == 0) {
        return note + ", and the other " + names(others) + (others == 1 ? " keeps" : " keep") +
               " the old content";
    }
    if (later_pages >= others) {
        return note + "; the other " + names(others) + (others == 1 ? " is a page" : " are pages") +
               " that this run comes to later";
    }
    std::uint64_t rest = others - later_pages;
    return note + "; " + std::to_string(later_pages) + " of the other names " +
           (later_pages == 1 ? "is a page" : "are pages") + " that this run comes to later, and " +
           std::to_string(rest) + (rest == 1 ? " keeps" : " keep") + " the old content";
}

}  // namespace pagefix
