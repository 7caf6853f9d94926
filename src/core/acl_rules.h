// A page's access ACL as Linux stores it in the "system.posix_acl_access"
// extended attribute: a version word, then entries of tag, permissions and
// id, little-endian. Pure functions over those bytes, so that the rights a
// new file gets can be checked in tables.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kept_rights.h"

namespace pagefix {

// The permission bits that the ACL shows in a file's mode: the owner's
// entry, the mask (or, without one, the owning group's entry) and others.
// Nothing when the bytes are not an ACL.
std::optional<unsigned> acl_mode_bits(std::string_view acl);

// The ACL for a page's new file, when its owner or group could not be kept
// (see OwnerChange; `old_owner` is the page's owner, `new_group` the new
// file's group). The owner, owning group and others entries get what
// kept_rights allows, measured by what each class could really do: the
// owning group under the mask. Since the page's owner may now belong to any
// named group, the mask is capped by what it had as the owner, and so is a
// named entry of its own; since members of the new group may belong to any
// named group, the new group gets no more than the least of those. With
// owner and group kept, the ACL stays as it is. Nothing when the bytes are
// not an ACL.
std::optional<std::string> kept_acl(std::string_view acl, const OwnerChange& change, unsigned old_owner,
                                    unsigned new_group);

}  // namespace pagefix
