// How a page that is a symbolic link, or a folder named on the command
// line, is followed: how many links a walk takes, whose links it trusts,
// and how it keeps the path it has come.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace pagefix {

// As many links as Linux follows in one path.
inline constexpr int most_links = 40;

// Why a link on the way to a page, or to a folder named on the command
// line, is not followed, or nothing. A link is followed only where it
// belongs to the runner or to the owner of the folder that holds it: the
// rule Linux applies in sticky world-writable folders, applied in every
// folder, so that root running in a shared folder cannot be led to a file
// or folder of another user's choosing. `the_page` says whether the link is
// the page itself, `path` where it is.
std::optional<std::string> link_refusal(std::uint64_t link_owner, std::uint64_t runner, std::uint64_t folder_owner,
                                        bool the_page, std::string_view path);

// The path of `name` in the folder `folder`.
std::string joined_path(std::string_view folder, std::string_view name);

// The folder that holds `path`; "/" for the root and what is in it.
std::string parent_path(std::string_view path);

// The names a path goes through, in order; a path that ends in "/" names
// its last folder itself, and ends in ".", so that the walk sees it.
std::deque<std::string> path_components(std::string_view path);

}  // namespace pagefix
