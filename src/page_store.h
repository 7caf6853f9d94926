// The current folder's pages: listing them, reading one whole, and replacing
// it safely. Everything that touches the file system is behind this class.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report.h"

namespace pagefix {

#ifdef _WIN32
using NativeName = std::wstring;
#else
using NativeName = std::string;
#endif

struct PageEntry {
    NativeName name;       // as the folder listing gave it
    std::string display;   // the name as printed (UTF-8 on Windows)
    std::uint32_t type_hint = 0;  // what the listing said of the entry's type
};

struct Listing {
    std::vector<PageEntry> pages;  // in the order they are to be handled
    Failure error;                 // the listing itself could not be read
};

class PageStore {
public:
    PageStore();
    ~PageStore();
    PageStore(const PageStore&) = delete;
    PageStore& operator=(const PageStore&) = delete;

    // The pages of the current folder.
    Listing list_pages();

    // Why the page is to be left alone although nothing failed: it is a link
    // to a file that this run rewrites through another name.
    std::optional<std::string> already_rewritten(const PageEntry& page);

    // Reads a page whole into the store's buffer, or fails and leaves it be.
    Failure load(const PageEntry& page);
    char* data();
    std::size_t size() const;

    // How many names the loaded page has. Replacing gives this name a new
    // file, so any other name keeps the old content.
    std::uint64_t link_count() const;

    // Replaces the loaded page with the parts, written in order. The page
    // changes in one step once the new content is on disk, or not at all.
    Failure replace(const std::array<std::string_view, 3>& parts);

    // Makes the replacements of the run durable (flushes the folder).
    Failure finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace pagefix
