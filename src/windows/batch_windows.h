// The Windows side of the batch (batch.h): the calls that commit a page's
// new file. A Windows batch holds one page, which stays held (nobody may
// open it for writing) from its read to its replacement, and which a closing
// session waits for; Windows has no portable way to flush a folder, so each
// replacement stands on its flushed file.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "batch.h"
#include "open_page_windows.h"
#include "page_store.h"
#include "temp_file_windows.h"

namespace pagefix {

// The pages a Windows batch holds: one.
inline constexpr std::size_t windows_batch_pages = 1;

// A page whose new file, written and carried, waits to replace it.
struct WindowsStaged {
    OpenPage page;                  // held until its replacement (PageState)
    std::unique_ptr<TempFile> new_file;
    PageState& state() { return static_cast<PageState&>(page.handle()); }
    const PageState& state() const { return static_cast<const PageState&>(page.handle()); }
};

class WindowsBatchCalls {
public:
    using Staged = WindowsStaged;
    using FileSystem = std::uint64_t;  // the volume's serial number
    using Folder = std::wstring;       // its path, \\?\C:\...\ and a separator

    // `replaced` learns, per new file, the file it replaced (by file index).
    explicit WindowsBatchCalls(std::unordered_map<std::uint64_t, std::uint64_t>& replaced) : replaced_(replaced) {}

    std::uint64_t file_system(const Staged& staged) { return staged.state().facts.info.dwVolumeSerialNumber; }
    FlushFacts flush_facts(const Staged&) { return {}; }  // one file at a time
    std::uint64_t others_dirty(std::uint64_t) { return 0; }
    std::optional<std::string> flush_whole(const Staged&) { return std::string("not offered here"); }
    std::optional<std::string> flush_file(const Staged& staged);
    // The page is checked as it is replaced (TempFile::replace).
    std::optional<std::string> changed_since_read(Staged&) { return std::nullopt; }
    std::optional<std::string> replace(Staged& staged, bool) { return staged.new_file->replace(staged.state()); }
    std::optional<std::string> discard(Staged& staged) { return staged.new_file->discard(); }
    void placed(Staged& staged, PageOutcome& outcome);
    std::string page_name(const Staged& staged);
    Folder folder(const Staged& staged) { return staged.state().folder; }
    FolderFacts folder_facts(const Folder&) { return {false, true, false}; }
    std::string folder_described(const Folder& folder);
    std::string folder_where(const Folder& folder);
    std::optional<std::string> flush_folder(const Folder&) { return std::string("not offered here"); }
    std::string old_name(const Staged&) { return {}; }
    std::optional<std::string> remove_old_name(Staged&) { return std::nullopt; }
    void forget_old_name(Staged&) {}
    std::size_t link_folders() { return 0; }
    void close_all(std::vector<Staged*>&) {}  // each closes its handles as it goes

private:
    std::unordered_map<std::uint64_t, std::uint64_t>& replaced_;
};

}  // namespace pagefix
