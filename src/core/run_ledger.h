// That a file is rewritten once per run, however many names lead to it:
// what this run wrote and what is still on its way, which later pages lead
// to the same file, and what the note for a file with hard links says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "file_identity.h"

namespace pagefix {

// Whether a file found now under the number of a file that this run wrote is
// still that file. Without marks, the number is all there is to go by.
bool same_written_file(const FileMark& written, const FileMark& found);

// The mark of a new file that has just taken its page's place, without
// asking it where the clock can stand in for its change time: the rename
// changed that time, and where the file system stamps it with this system's
// clock it lies between the second in which the file was made (`made`:
// some file systems keep whole seconds only) and the clock now (`now`, read
// at its finest after the rename). Nothing where the file system keeps
// another clock, or where this one went back: then the file is asked.
std::optional<FileMark> mark_by_clock(bool our_clock, FileTime made, FileTime now, std::uint64_t size,
                                      std::optional<std::uint64_t> generation);

// A file is rewritten once per run, however many names lead to it. The
// ledger knows the files this run wrote (the new content of a page, by the
// page it was written for) and the files whose replacement is still on its
// way (a batch not yet committed).
class RunLedger {
public:
    struct Written {
        std::string page;  // under whose name this run wrote the file
        FileMark mark;     // the file as the run left it
    };

    void staged(FileId old_file) { staged_.insert(old_file); }
    bool is_staged(FileId file) const { return staged_.count(file) != 0; }
    void batch_committed() { staged_.clear(); }

    void wrote(FileId new_file, const FileMark& mark, std::string page) {
        written_[new_file] = {std::move(page), mark};
    }
    // What this run wrote under that number, or nullptr; whether it is still
    // the same file is for same_written_file to say.
    const Written* written(FileId file) const {
        auto it = written_.find(file);
        return it == written_.end() ? nullptr : &it->second;
    }

private:
    std::set<FileId> staged_;
    std::unordered_map<FileId, Written, FileIdHash> written_;
};

// Which pages lead to a file, by position in the run's order, so that the
// hard-link note asks only the names that led to the same file (a copy made
// with `cp -al` gives every page a second name).
class NameIndex {
public:
    explicit NameIndex(const std::vector<std::optional<FileId>>& names);
    // The positions after `index` whose name led to `file`, in order.
    std::vector<std::size_t> later(std::size_t index, FileId file) const;

private:
    std::unordered_map<FileId, std::vector<std::size_t>, FileIdHash> positions_;
};

// The note for a page whose file had several hard links: the rename gave
// the page's name (or, for a link, the name it leads to) a file of its own.
// `later_pages` of the other names are pages that this run comes to after
// this one; the rest keep the old content.
std::string hard_link_note(std::uint64_t links, std::size_t later_pages, bool through_link = false);

}  // namespace pagefix
