/*
 * Reads and rewrites an access ACL in its binary form: a little-endian 32-bit version that must be
 * 2, then 8-byte entries, each a 16-bit tag, 16-bit permissions and a 32-bit id. acl_mode_bits
 * folds it into mode bits, acl_class_rights reads the owner, owning-group and other entries,
 * acl_group_entry gives one named group's rights, and acl_with_class_rights writes class rights
 * into a copy. Each returns nothing when the ACL is malformed or lacks an entry it needs.
 */
#include "posix_acl.h"

#include <cstdint>

namespace pagefix {
namespace {

constexpr std::uint32_t acl_version = 2;
constexpr std::size_t header_size = 4;
constexpr std::size_t entry_size = 8;

enum Tag : unsigned { user_obj = 0x01, user = 0x02, group_obj = 0x04, group = 0x08, mask = 0x10, other = 0x20 };

unsigned read16(std::string_view bytes, std::size_t at) {
    // Little-endian: bytes 0x05 0x00 read as 5.
    return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
}

std::uint32_t read32(std::string_view bytes, std::size_t at) {
    return read16(bytes, at) | static_cast<std::uint32_t>(read16(bytes, at + 2)) << 16;
}

bool well_formed(std::string_view acl) {
    // A header with three entries is 4 + 3*8 = 28 bytes and passes; 30 bytes fails.
    return acl.size() >= header_size && (acl.size() - header_size) % entry_size == 0 &&
           read32(acl, 0) == acl_version;
}

// The permissions of the first entry with the tag, or nothing.
std::optional<unsigned> permissions(std::string_view acl, unsigned tag) {
    for (std::size_t at = header_size; at < acl.size(); at += entry_size) {
        // Only the low three bits (read, write, execute) count.
        if (read16(acl, at) == tag) return read16(acl, at + 2) & 07;
    }
    return std::nullopt;
}

}  // namespace

std::optional<unsigned> acl_mode_bits(std::string_view acl) {
    if (!well_formed(acl)) return std::nullopt;
    auto owner = permissions(acl, user_obj);
    // Where a mask entry exists it stands for the group class, as in the mode: owner 6, mask 4,
    // other 4 give 0644.
    auto group_class = permissions(acl, mask);
    if (!group_class) group_class = permissions(acl, group_obj);
    auto others = permissions(acl, other);
    if (!owner || !group_class || !others) return std::nullopt;
    return *owner << 6 | *group_class << 3 | *others;
}

std::optional<ClassRights> acl_class_rights(std::string_view acl) {
    if (!well_formed(acl)) return std::nullopt;
    auto owner = permissions(acl, user_obj);
    auto group = permissions(acl, group_obj);
    auto others = permissions(acl, other);
    if (!owner || !group || !others) return std::nullopt;
    return ClassRights{*owner, *group, *others};
}

std::optional<unsigned> acl_group_entry(std::string_view acl, unsigned gid) {
    if (!well_formed(acl)) return std::nullopt;
    for (std::size_t at = header_size; at < acl.size(); at += entry_size) {
        if (read16(acl, at) == group && read32(acl, at + 4) == gid) {
            // Limited by the mask, or left whole without one: rights 7 under mask 5 give 5.
            return (read16(acl, at + 2) & 07) & permissions(acl, mask).value_or(07);
        }
    }
    return std::nullopt;
}

std::optional<std::string> acl_with_class_rights(std::string_view acl, ClassRights rights,
                                                 std::optional<unsigned> old_owner) {
    auto page = acl_class_rights(acl);
    if (!page) return std::nullopt;
    std::string result(acl);
    auto set = [&result](std::size_t at, unsigned perm) {
        result[at + 2] = static_cast<char>(perm & 07);
        result[at + 3] = 0;
    };
    for (std::size_t at = header_size; at < result.size(); at += entry_size) {
        unsigned tag = read16(result, at);
        if (tag == user_obj) set(at, rights.owner);
        if (tag == group_obj) set(at, rights.group);
        if (tag == other) set(at, rights.others);
        // A named-user entry for the old owner is cut to the owner rights the ACL had before.
        if (tag == user && old_owner && read32(result, at + 4) == *old_owner) {
            set(at, read16(result, at + 2) & page->owner);
        }
    }
    return result;
}

}  // namespace pagefix
