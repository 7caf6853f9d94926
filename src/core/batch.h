// The batch: pages whose new files are written and carried beside them and
// wait to take their pages' places, and the order that makes those
// replacements last across a power cut, the same on every platform. The
// platform lends its calls (flush a file, a whole file system, a folder;
// tell whether a page is still what was read; replace it; keep or drop the
// replaced file's hidden name; remove a new file); which of them come, in
// which order, and what is said when one fails, are here.
//
// A staged page's new file, from its making to its end:
//
//   made -> written -> carried -> staged ......... any failure so far: removed
//                                   |
//                                   | commit: every new file of the batch is
//                                   v flushed, one file system at a time
//                                flushed ......... flush failed: removed
//                                   |
//                                   v page still the file that was read?
//                                renaming ........ changed, or rename refused: removed
//                                   |
//                                   v the page's name leads to the new file
//                                placed
//                                   |  where replaced files keep a hidden name
//                                   v  until their folder is flushed
//                              old name kept ----- folder flushed: old name removed
//                                            `---- flush failed: old name left, and named
//
// "Removed" leaves the page as it was. A folder whose pages were replaced
// is flushed at once where it keeps old names or can only be flushed
// through its file system, else once at the end of the run (a later
// batch's flush makes its renames last meanwhile).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "batch_rules.h"
#include "call_rules.h"
#include "file_identity.h"

namespace pagefix {

// What became of a staged page once its batch committed.
struct PageOutcome {
    std::size_t page_index = 0;         // the page's index, as it was staged
    std::optional<std::string> failure; // why the page kept its old content
    FileId new_id;                      // the page's new file, when replaced
    FileMark new_mark;                  // and that file as the run left it
    std::vector<std::string> warnings;  // what the new file could not keep
};

// What a commit did: each staged page's outcome, in the order they were
// staged, and what failed beyond single pages (a folder's flush, an old
// name that could not be removed).
struct BatchReport {
    std::vector<PageOutcome> pages;
    std::vector<std::string> errors;
};

// How one file system takes a batch's flush.
struct FlushFacts {
    bool whole_covers = false;  // one flush of the whole writes out every file of it (whole_flush_covers)
    bool in_memory = false;     // its files never wait for a disk
    bool twice = false;         // one whole flush leaves the last metadata unwritten (ext4 without a journal)
};

// What a folder whose pages were replaced needs.
struct FolderFacts {
    bool flushable = true;         // the platform can flush a folder at all (Windows cannot)
    bool readable = true;          // it can be flushed itself; else only its file system can
    bool keeps_old_names = false;  // replaced files keep a hidden name until it is flushed
};

// When a folder whose pages were replaced is flushed.
enum class FolderFlush {
    never,          // the platform cannot: each replacement stands on its flushed file
    at_end,         // once, at the end of the run
    now,            // after the batch's renames: the old names wait for it
    now_through_fs, // after the renames, by a flush of its whole file system through a new file in it
};

inline FolderFlush folder_flush(const FolderFacts& folder) {
    if (!folder.flushable) return FolderFlush::never;
    if (!folder.readable) return FolderFlush::now_through_fs;
    return folder.keeps_old_names ? FolderFlush::now : FolderFlush::at_end;
}

// What is said of a replaced file's hidden name (`named`, with where it is)
// that could not be removed.
inline std::string old_name_not_removed(const std::string& named, const std::string& why) {
    return "its old file's name " + named + " could not be removed: " + why;
}

// The platform's calls, for a class `Calls` that offers:
//   using Staged = ...;      // a staged page: its new file, and what was read
//   using FileSystem = ...;  // tells file systems apart (==)
//   using Folder = ...;      // a folder that holds pages, kept open while held (copyable, ==)
//   FileSystem file_system(const Staged&);
//   FlushFacts flush_facts(const Staged&);                 // of that file's file system
//   std::uint64_t others_dirty(std::uint64_t ours);        // unwritten bytes that are not the batch's
//   std::optional<std::string> flush_whole(const Staged&); // the whole file system of that file; why not
//   std::optional<std::string> flush_file(const Staged&);  // the file alone; why not
//   std::optional<std::string> changed_since_read(Staged&);// why the page must be left, where it was seen to change
//   std::optional<std::string> replace(Staged&, bool keep_old_name);  // the failure, said in full
//   std::optional<std::string> discard(Staged&);           // removes the new file; the failure, in full
//   void placed(Staged&, PageOutcome&);                    // the new file's id and mark
//   std::string page_name(const Staged&);                  // the page's name, as failures name it
//   Folder folder(const Staged&);
//   FolderFacts folder_facts(const Folder&);
//   std::string folder_described(const Folder&);           // "the current directory", "the folder /x"
//   std::string folder_where(const Folder&);               // "", " in /x"
//   std::optional<std::string> flush_folder(const Folder&);
//   std::string old_name(const Staged&);                   // the replaced file's hidden name, or ""
//   std::optional<std::string> remove_old_name(Staged&);   // why it could not be removed
//   void forget_old_name(Staged&);                         // leaves it for a later run
//   std::size_t link_folders();                            // folders that links led to, still open
//   void close_all(std::vector<Staged*>&);                 // the batch's descriptors, together
template <class Calls>
class Batch {
public:
    using Staged = typename Calls::Staged;
    using Folder = typename Calls::Folder;

    explicit Batch(std::size_t most_pages = most_batch_pages, std::size_t most_bytes = most_batch_bytes)
        : limit_(most_pages), byte_limit_(most_bytes) {}

    // The most pages it holds, the folders that links led to included.
    std::size_t limit() const { return limit_; }
    void set_limit(std::size_t pages) { limit_ = pages; }

    bool empty() const { return entries_.empty(); }

    // Whether it takes no more pages, with `link_folders` folders that links
    // led to still open.
    bool full(std::size_t link_folders) const {
        return batch_full(entries_.size(), link_folders, limit_, bytes_, byte_limit_);
    }

    // A page whose new file is written and carried, `bytes` long.
    void add(std::size_t page_index, std::size_t bytes, Staged staged, std::vector<std::string> warnings) {
        entries_.push_back({page_index, bytes, std::move(staged), std::move(warnings)});
        bytes_ += bytes;
    }

    // Makes the new files durable and puts each in its page's place, in the
    // order they were staged; then empties the batch.
    BatchReport commit(Calls& calls) {
        BatchReport report;
        std::vector<std::optional<std::string>> flushed = flush_new_files(calls);
        std::vector<bool> placed(entries_.size(), false);
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            Entry& entry = entries_[i];
            PageOutcome outcome;
            outcome.page_index = entry.page_index;
            outcome.failure = std::move(flushed[i]);
            if (!outcome.failure) outcome.failure = calls.changed_since_read(entry.staged);
            if (!outcome.failure) {
                bool keep_old_name = calls.folder_facts(calls.folder(entry.staged)).keeps_old_names;
                outcome.failure = calls.replace(entry.staged, keep_old_name);
            }
            if (outcome.failure) {
                if (std::optional<std::string> left = calls.discard(entry.staged)) *outcome.failure += "; " + *left;
            } else {
                calls.placed(entry.staged, outcome);
                outcome.warnings = std::move(entry.warnings);
                placed[i] = true;
            }
            report.pages.push_back(std::move(outcome));
        }
        report.errors = flush_folders(calls, placed);
        std::vector<Staged*> done;
        for (Entry& entry : entries_) done.push_back(&entry.staged);
        calls.close_all(done);
        entries_.clear();
        bytes_ = 0;
        // Folders waiting for their flush would leave the next batch little
        // room: they are flushed now, and let go.
        if (flush_link_folders(calls.link_folders(), limit_)) {
            for (std::string& error : flush_replaced_folders(calls)) report.errors.push_back(std::move(error));
        }
        return report;
    }

    // Flushes the folders whose replacements waited for the end of the run.
    std::vector<std::string> flush_replaced_folders(Calls& calls) {
        std::vector<std::string> errors;
        for (const Folder& folder : at_end_) {
            if (std::optional<std::string> why = calls.flush_folder(folder)) {
                errors.push_back("cannot flush " + calls.folder_described(folder) + ": " + *why);
            }
        }
        at_end_.clear();
        return errors;
    }

private:
    struct Entry {
        std::size_t page_index;
        std::size_t bytes;
        Staged staged;
        std::vector<std::string> warnings;
    };

    // Every new file is flushed before any page is replaced: by one flush of
    // its whole file system where that covers every file and is worth it,
    // else one file at a time. Where the whole flush fails, each file is
    // flushed on its own, so that exactly the files that cannot be written
    // fail. Returns, per page, why its file is not on disk.
    std::vector<std::optional<std::string>> flush_new_files(Calls& calls) {
        std::vector<std::optional<std::string>> failures(entries_.size());
        std::vector<bool> done(entries_.size(), false);
        for (std::size_t first = 0; first < entries_.size(); ++first) {
            if (done[first]) continue;
            std::vector<std::size_t> members;
            auto file_system = calls.file_system(entries_[first].staged);
            for (std::size_t i = first; i < entries_.size(); ++i) {
                if (!done[i] && calls.file_system(entries_[i].staged) == file_system) {
                    members.push_back(i);
                    done[i] = true;
                }
            }
            const Staged& any = entries_[first].staged;
            FlushFacts facts = calls.flush_facts(any);
            bool whole = whole_flush_considered(members.size()) && facts.whole_covers &&
                         whole_flush_pays(facts.in_memory, [&] { return calls.others_dirty(bytes_); });
            if (whole && !flush_whole(calls, any)) continue;
            for (std::size_t i : members) {
                if (std::optional<std::string> why = calls.flush_file(entries_[i].staged)) {
                    failures[i] = "cannot write: " + *why;
                }
            }
        }
        return failures;
    }

    // One flush of the whole file system that `staged`'s file is on; twice
    // where one leaves the last metadata unwritten.
    static std::optional<std::string> flush_whole(Calls& calls, const Staged& staged) {
        std::optional<std::string> why = calls.flush_whole(staged);
        if (!why && calls.flush_facts(staged).twice) why = calls.flush_whole(staged);
        return why;
    }

    // The folders of the pages just replaced, flushed as folder_flush says;
    // then the old names the replaced files kept go, where their folder's
    // flush worked, and are named where it did not.
    std::vector<std::string> flush_folders(Calls& calls, const std::vector<bool>& placed) {
        std::vector<std::string> errors;
        std::vector<Folder> flushed, unflushed;
        auto seen = [](const std::vector<Folder>& folders, const Folder& folder) {
            return std::find(folders.begin(), folders.end(), folder) != folders.end();
        };
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (!placed[i]) continue;
            Staged& staged = entries_[i].staged;
            Folder folder = calls.folder(staged);
            FolderFlush when = folder_flush(calls.folder_facts(folder));
            if (when == FolderFlush::at_end && !seen(at_end_, folder)) at_end_.push_back(folder);
            bool now = when == FolderFlush::now || when == FolderFlush::now_through_fs;
            if (now && !seen(flushed, folder) && !seen(unflushed, folder)) {
                std::optional<std::string> why =
                    when == FolderFlush::now ? calls.flush_folder(folder) : flush_whole(calls, staged);
                if (why) {
                    errors.push_back("cannot flush " + calls.folder_described(folder) + ": " + *why);
                    unflushed.push_back(folder);
                } else {
                    flushed.push_back(folder);
                }
            }
            std::string old = calls.old_name(staged);
            if (old.empty()) continue;
            std::string named = old + calls.folder_where(folder);
            if (seen(unflushed, folder)) {
                calls.forget_old_name(staged);
                errors.push_back(calls.page_name(staged) + ": its old file keeps the name " + named);
            } else if (std::optional<std::string> why = calls.remove_old_name(staged)) {
                errors.push_back(calls.page_name(staged) + ": " + old_name_not_removed(named, *why));
            }
        }
        return errors;
    }

    std::vector<Entry> entries_;
    std::size_t bytes_ = 0;
    std::size_t limit_;
    std::size_t byte_limit_;
    std::vector<Folder> at_end_;  // folders whose flush waits for the end of the run
};

}  // namespace pagefix
