// The new file that is written in a page's folder and takes the page's
// place.
#pragma once

#include <windows.h>

#include <cstddef>
#include <optional>
#include <string>

#include "handle_windows.h"
#include "new_file.h"
#include "open_page_windows.h"
#include "page_store.h"
#include "temp_name.h"

namespace pagefix {

// The calls that make, fill, place and remove a page's new file here; the
// order they come in and what is said when one fails are NewFile's. The
// file is made private to the runner and hidden, is held open, shared with
// nobody, until it takes the page's place, and is removed through its own
// handle, so that no name but its own is ever touched.
class WindowsNewFile {
public:
    using Error = DWORD;
    using Page = PageState;

    // Where the file is made, and what it is made with.
    void prepare(const std::wstring& folder, DWORD attributes, SECURITY_ATTRIBUTES* security) {
        folder_ = folder;
        attributes_ = attributes;
        security_ = security;
    }

    Error make(const std::string& name);
    bool name_taken(Error error) const { return error == ERROR_FILE_EXISTS; }

    // A page being given up at the end of a session stops between pieces.
    std::optional<std::string> stopping();

    Error write(const NewFilePiece& piece, std::size_t& written);

    // The page is held from its read on, so that no program of this system
    // can have opened it for writing since. Where the system cannot replace
    // a file that is still open (Windows before 10, Wine), the hold ends
    // just before the rename; a refused rename takes it again at once, and
    // the page is checked once more before the next try. (Made only by
    // TempFile::replace, beside which it is defined.)
    template <class Unchanged>
    Failure replace(const std::string&, PageState& page, Unchanged unchanged);

    Error remove(const std::string&);

    std::string reason(Error error) const;

    HANDLE handle() const { return file_.get(); }
    const std::wstring& path() const { return path_; }
    void close() { file_.reset(); }

private:
    DWORD rename_over(const std::wstring& page, bool while_held);

    std::wstring folder_;
    DWORD attributes_ = 0;
    SECURITY_ATTRIBUTES* security_ = nullptr;
    Handle file_;
    std::wstring path_;
};

// Removes what a run left at `path` (a new file; anything else is left
// alone); returns 0 or why not. A run that is still going holds its file
// open, sharing nothing: its refusal is a sharing violation.
DWORD remove_leftover(const std::wstring& path);

// The new content of a page, on its way in. It is written to a new hidden
// file in the page's folder, private to the runner until it has everything
// the page carries, and takes the page's place in one rename. Until then
// the destructor removes it, so whatever fails, the page stays as it was.
// While it exists, the end of a closing session waits for it.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { discard(); }

    // `where` is " in FOLDER" for a folder other than the current one.
    Failure create(TempNames& names, const std::wstring& folder, std::string where, DWORD attributes,
                   SECURITY_ATTRIBUTES* security);
    HANDLE handle() const { return file_.mechanism().handle(); }
    const std::wstring& path() const { return file_.mechanism().path(); }
    Failure write_all(const PageParts& parts) { return file_.write_all(parts); }
    // Puts the new file in the page's place, if the page is still the file
    // that was read.
    Failure replace(PageState& page);
    // Removes the file, if it has not taken its page's place; says why it
    // could not.
    Failure discard();

private:
    NewFile<WindowsNewFile> file_;
    bool writing_ = false;  // holds the end of a session back until this file is gone
};

}  // namespace pagefix
