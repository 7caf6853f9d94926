// What staging a page's new file decides: whether the page's folder lets it
// be replaced at all, and whether a page that found no room for its new file
// waits for its batch to commit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error_kind.h"

namespace pagefix {

// Why pages cannot be replaced in a folder that is append-only or
// immutable, or nothing: a new file could be made there but never put in the
// page's place nor removed again. `where` is how the folder is named in a
// failure ("" for the current one, " in X" for another).
std::optional<std::string> folder_refuses_replacement(bool append_only, std::string_view where);

// Whether a page whose new file found no room is given back, to be staged
// once more after its batch has committed: the batch's new files may hold the
// room it needs, which their renames give back. Not where the batch holds no
// file, which leaves nothing to give back, nor for a watched page, whose
// watch ends with the batch.
bool stage_after_commit(ErrorKind error, bool batch_holds_files, bool page_watched);

// Whether the rename over a page will be allowed, as far as the folder's
// sticky bit goes: a sticky folder lets only the owner of the page or of the
// folder, or root, rename over a page. Where it will not, a replaced file is
// given no hidden second name first, which the refused rename would leave
// behind.
bool sticky_folder_allows_rename(bool sticky, std::uint64_t runner, std::uint64_t folder_owner,
                                 std::uint64_t page_owner);

}  // namespace pagefix
