/*
 * Small path helpers for following links: whose link may be followed, and how a slash-separated
 * path is joined, cut back to its folder and split into names.
 */
#include "link_rules.h"

namespace pagefix {

std::optional<std::string> link_refusal(std::uint64_t link_owner, std::uint64_t runner, std::uint64_t folder_owner,
                                        bool the_page, std::string_view path) {
    // A link owned by the runner or by the folder's owner passes; any other gets a refusal worded
    // for the page itself or for a link on the way.
    if (link_owner == runner || link_owner == folder_owner) return std::nullopt;
    if (the_page) return std::string("not followed: the link belongs to neither you nor the folder's owner");
    return "not followed: the link " + std::string(path) + " on the way belongs to neither you nor its folder's owner";
}

std::string joined_path(std::string_view folder, std::string_view name) {
    // This avoids a doubled slash at the root: ("/", "a") gives "/a", and ("/x", "a") gives
    // "/x/a".
    return folder == "/" ? "/" + std::string(name) : std::string(folder) + "/" + std::string(name);
}

std::string parent_path(std::string_view path) {
    std::size_t slash = path.rfind('/');
    // Both "/" and "/a" give "/", while "/a/b" gives "/a".
    if (slash == std::string_view::npos || slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

std::deque<std::string> path_components(std::string_view path) {
    std::deque<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        // Empty pieces from leading or doubled slashes are skipped: "/a//b/" gives a, b and then
        // ".".
        if (slash > start) parts.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    if (!path.empty() && path.back() == '/') parts.emplace_back(".");
    return parts;
}

}  // namespace pagefix
