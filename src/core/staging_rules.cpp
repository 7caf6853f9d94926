/*
 * Staging rules, each a pure function of flags and ids that the caller passes in.
 */
#include "staging_rules.h"

namespace pagefix {

std::optional<std::string> folder_refuses_replacement(bool append_only, std::string_view where) {
    if (!append_only) return std::nullopt;
    return "cannot replace pages" + std::string(where) + ": the folder is append-only or immutable";
}

bool stage_after_commit(ErrorKind error, bool batch_holds_files, bool page_watched) {
    // All three must hold: any other error, a batch with no files or a watched page leaves the
    // failure standing now.
    return error == ErrorKind::no_room && batch_holds_files && !page_watched;
}

bool sticky_folder_allows_rename(bool sticky, std::uint64_t runner, std::uint64_t folder_owner,
                                 std::uint64_t page_owner) {
    // A runner of 0 (root) passes whoever owns the folder or the page.
    return !sticky || runner == 0 || runner == folder_owner || runner == page_owner;
}

}  // namespace pagefix
