// A page's access ACL as Linux stores it in the "system.posix_acl_access"
// extended attribute: a version word, then entries of tag, permissions and
// id, little-endian. Pure functions over those bytes, so that the rights a
// new file gets can be checked in tables.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pagefix {

// The permission bits that the ACL shows in a file's mode: the owner's
// entry, the mask (or, without one, the owning group's entry) and others.
// Nothing when the bytes are not an ACL.
std::optional<unsigned> acl_mode_bits(std::string_view acl);

// The ACL for a new file that could not keep the page's group: the owning
// group's entry gets the rights of others, which is what the new group had
// over the page. Nothing when the bytes are not an ACL.
std::optional<std::string> acl_with_group_as_others(std::string_view acl);

}  // namespace pagefix
