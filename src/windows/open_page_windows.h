// A page opened for reading and held until its replacement, and the opens
// that only ask what a name is.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "file_state_windows.h"
#include "handle_windows.h"
#include "page_store.h"

namespace pagefix {

// What the Windows store keeps of an opened page.
struct PageState final : PageHandle {
    Handle file;          // the page, open for reading and held (open_held) until its replacement
    std::wstring path;    // the file to replace: the page, or where its link leads
    std::wstring folder;  // that file's folder, with a trailing separator
    FileFacts facts;      // the file when it was opened

    FileId id() const override;
    FileMark mark() const override;
    std::uint64_t links() const override;
};

// Opens a name of the folder to ask what it is, without standing in anyone's
// way; a link is followed only where asked.
Handle open_to_ask(const std::wstring& path, bool follow_link = false);

// Opens the page to read it and to hold it until its replacement: nobody
// may open it for writing meanwhile, while a rename over it (which needs
// its deletion shared) stays possible.
HANDLE open_held(const std::wstring& path);

// Takes the hold of a page again while its rename waits. A writer that got
// in during the instant without it is waited for a little, so that the
// page is not left open to others for the whole wait; a page that cannot
// be held is checked before the next try, which takes the hold first.
void hold_again(PageState& page);

// Opens the page at `path` into `state` (held, with its facts), after making
// sure that it could be opened for writing: a page is refused exactly where
// writing it would be. Only regular files are pages.
Failure open_page(const std::wstring& path, PageState& state);

}  // namespace pagefix
