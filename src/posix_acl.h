// A page's access ACL as Linux stores it in the "system.posix_acl_access"
// extended attribute: a version word, then entries of tag, permissions and
// id, little-endian. Pure functions over those bytes, so that the rights a
// new file gets can be checked in tables.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "page_rules.h"

namespace pagefix {

// The permission bits that the ACL shows in a file's mode: the owner's
// entry, the mask (or, without one, the owning group's entry) and others.
// Nothing when the bytes are not an ACL.
std::optional<unsigned> acl_mode_bits(std::string_view acl);

// The rights of the ACL's owner, owning group and others entries.
std::optional<ClassRights> acl_class_rights(std::string_view acl);

// What the named entry for group `gid` grants, under the mask, if the ACL
// has one.
std::optional<unsigned> acl_group_entry(std::string_view acl, unsigned gid);

// The ACL for a page's new file: the owner, owning group and others entries
// get `rights` (see kept_rights); named entries and the mask stay. When the
// owner changes, the page's owner (`old_owner`) may meet a named entry of
// its own, which then grants no more than it had as the owner. Nothing when
// the bytes are not an ACL.
std::optional<std::string> acl_with_class_rights(std::string_view acl, ClassRights rights,
                                                 std::optional<unsigned> old_owner);

}  // namespace pagefix
