// A folder of pages held in memory, for driving the run's decisions without
// a file system: it keeps a record of what the run asked of it, and can be
// told to fail any step of any page. Names are listed in the order they are
// added; a name is a file of its own, a second name of a file (a hard link),
// or a link to another name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console.h"
#include "page_store.h"

namespace pagefix {

// What a page holds unless a test says otherwise: a page the run changes.
inline constexpr std::string_view unfixed_page = "<html><head><title>t</title></head><body>b</body></html>";

// The step of a page that a fault hits.
enum class Step {
    open,
    read,
    read_memory,  // the read runs out of memory (std::bad_alloc)
    stage,
    no_room,      // the stage gives the page back once, while the batch holds another
    commit,       // the page's new file fails its flush or its rename
    commit_memory // the commit runs out of memory (std::bad_alloc)
};

class FakePageStore final : public PageStore {
public:
    // The folder. `listed`: whether the listing shows the name as a page.
    void add_file(const std::string& name, std::string content = std::string(unfixed_page), bool listed = true);
    void add_hard_link(const std::string& name, const std::string& existing, bool listed = true);
    void add_link(const std::string& name, const std::string& target);

    // Faults and the store's own answers.
    void fail(const std::string& name, Step step, std::string reason = {});
    void fail_listing(std::string reason) { listing_error_ = std::move(reason); }
    void leave_leftover(std::string name, std::string why) {
        leftovers_.not_removed.emplace_back(std::move(name), std::move(why));
    }
    // A leftover kept, since whether its run is still going cannot be asked.
    void keep_unknown_leftover(std::string why) { leftovers_.unknown.cannot_ask(why); }
    void fail_flush(std::size_t commit_number, std::string error);  // the commit's folder flush; numbered from 1
    void fail_folder_flush(std::string error) { folder_flush_errors_.push_back(std::move(error)); }
    void note_for(const std::string& name, std::string warning);    // what the new file could not keep
    void set_batch_pages(std::size_t pages) { batch_pages_ = pages; }

    // What others do meanwhile. give_number: the file `gone` leads to is
    // deleted with its name, and the file `name` leads to takes its number.
    void give_number(const std::string& name, const std::string& gone);
    // Runs `action` once, right after the first call recorded as `call`.
    void after(std::string call, std::function<void()> action);

    // What happened: "open NAME", "read NAME", "stage NAME", "commit",
    // "replace NAME" (the name whose file was replaced), "flush folders".
    const std::vector<std::string>& calls() const { return calls_; }
    // How many times the run asked which file a name leads to.
    std::size_t identity_calls() const { return identity_calls_; }
    // Where the run broke the store's contract.
    const std::vector<std::string>& violations() const { return violations_; }
    // The bytes a name leads to now.
    std::string content(const std::string& name) const;
    // The file a name leads to now.
    FileId id_of(const std::string& name) const;

    Listing list_pages() override;
    LeftoverReport remove_leftovers() override { return leftovers_; }
    void prefetch(const PageEntry&) override {}
    std::optional<FileId> identity(const PageEntry& page) override;
    Result<OpenPage> open(const PageEntry& page) override;
    Result<LoadedPage> read(OpenPage page) override;
    Staging stage(LoadedPage page, const PageParts& parts, std::size_t page_index) override;
    bool batch_full() const override { return batch_.size() >= batch_pages_; }
    BatchReport commit_batch() override;
    std::vector<std::string> flush_replaced_folders() override;

private:
    friend class FakeHandle;
    struct File {
        std::string content;
        std::uint64_t number = 0;      // what the run sees: may be given again
        std::uint64_t generation = 0;  // what tells this file from another of its number
        std::size_t names = 0;
    };
    struct Name {
        std::string name;
        std::uint64_t file = 0;            // for a name of a file
        std::optional<std::string> target; // for a link
        bool listed = true;
    };
    struct Staged {
        std::size_t page_index;
        std::string page;    // the listed name
        std::string target;  // the name whose file the commit replaces
        std::uint64_t old_file;
        std::string content;
    };

    Name* find(const std::string& name);
    const Name* find(const std::string& name) const;
    const Name* resolve(const std::string& name) const;  // through a link
    Failure fault(const std::string& name, Step step);
    std::uint64_t new_file(std::string content);
    void record(std::string call);

    std::vector<Name> names_;
    std::map<std::uint64_t, File> files_;
    std::uint64_t next_file_ = 1;
    std::map<std::pair<std::string, Step>, std::string> faults_;
    std::map<std::string, std::vector<std::string>> notes_;
    std::map<std::size_t, std::vector<std::string>> flush_errors_;
    std::vector<std::string> folder_flush_errors_;
    LeftoverReport leftovers_;
    Failure listing_error_;
    std::size_t batch_pages_ = 1000;
    std::size_t commits_ = 0;
    std::vector<Staged> batch_;
    std::string buffer_;                   // where read() puts a page, as the real store's buffer
    std::map<std::uint64_t, int> open_;    // handles alive per file
    int loaded_ = 0;                       // pages read and not yet staged
    std::vector<std::pair<std::string, std::function<void()>>> hooks_;
    std::vector<std::string> calls_;
    std::size_t identity_calls_ = 0;
    std::vector<std::string> violations_;
};

// A console that keeps its lines, says which files its streams write to,
// and asks for a stop once a given page has been announced.
class FakeConsole final : public Console {
public:
    void line(Stream stream, std::string_view text) override;
    bool stop_requested() override { return stop_; }
    std::vector<FileId> output_files() override { return outputs; }

    std::vector<std::string> lines;  // "out: TEXT" or "err: TEXT", in order
    std::vector<FileId> outputs;
    std::string stop_after;  // a page whose announcement brings a stop

private:
    bool stop_ = false;
};

}  // namespace pagefix
