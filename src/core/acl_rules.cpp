/*
 * Reads and rewrites the byte form of a POSIX access ACL: a little-endian 32-bit version word,
 * then 8-byte entries of a 16-bit tag, 16-bit permissions and a 32-bit id. well_formed gates each
 * public function, permissions finds the first entry with a tag, and entries_of lists every entry
 * in order. kept_acl changes only the permission field of each entry in a copy of the input, so
 * the order, tags and ids of the entries stay as they were.
 */
#include "acl_rules.h"

#include <cstdint>
#include <vector>

namespace pagefix {
namespace {

constexpr std::uint32_t acl_version = 2;
constexpr std::size_t header_size = 4;
constexpr std::size_t entry_size = 8;

enum Tag : unsigned { user_obj = 0x01, user = 0x02, group_obj = 0x04, group = 0x08, mask = 0x10, other = 0x20 };

unsigned read16(std::string_view bytes, std::size_t at) {
    // Low byte first; the cast to unsigned char keeps a byte with its high bit set from
    // sign-extending.
    return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
}

std::uint32_t read32(std::string_view bytes, std::size_t at) {
    return read16(bytes, at) | static_cast<std::uint32_t>(read16(bytes, at + 2)) << 16;
}

bool well_formed(std::string_view acl) {
    // The size must be the header plus whole entries: 28 bytes (4 + 3 * 8) passes, 27 fails; only
    // version 2 is accepted.
    return acl.size() >= header_size && (acl.size() - header_size) % entry_size == 0 &&
           read32(acl, 0) == acl_version;
}

// The permissions of the first entry with the tag, or nothing.
std::optional<unsigned> permissions(std::string_view acl, unsigned tag) {
    for (std::size_t at = header_size; at < acl.size(); at += entry_size) {
        // With duplicate tags the first entry wins; only the rwx bits are kept.
        if (read16(acl, at) == tag) return read16(acl, at + 2) & 07;
    }
    return std::nullopt;
}

}  // namespace

std::optional<unsigned> acl_mode_bits(std::string_view acl) {
    if (!well_formed(acl)) return std::nullopt;
    auto owner = permissions(acl, user_obj);
    auto group_class = permissions(acl, mask);
    // The mask stands for the group class when present, e.g. owner 6, mask 4, others 0 gives 0640.
    if (!group_class) group_class = permissions(acl, group_obj);
    auto others = permissions(acl, other);
    if (!owner || !group_class || !others) return std::nullopt;
    return *owner << 6 | *group_class << 3 | *others;
}

namespace {

struct Entry {
    unsigned tag, perm, id;
};

std::optional<std::vector<Entry>> entries_of(std::string_view acl) {
    if (!well_formed(acl)) return std::nullopt;
    std::vector<Entry> entries;
    for (std::size_t at = header_size; at < acl.size(); at += entry_size) {
        entries.push_back({read16(acl, at), read16(acl, at + 2) & 07u, read32(acl, at + 4)});
    }
    return entries;
}

void write16(std::string& bytes, std::size_t at, unsigned value) {
    bytes[at] = static_cast<char>(value & 0xFF);
    bytes[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}

}  // namespace

std::optional<std::string> kept_acl(std::string_view acl, const OwnerChange& change, unsigned old_owner,
                                    unsigned new_group) {
    auto entries = entries_of(acl);
    auto owner_perm = permissions(acl, user_obj);
    auto group_perm = permissions(acl, group_obj);
    auto others_perm = permissions(acl, other);
    if (!entries || !owner_perm || !group_perm || !others_perm) return std::nullopt;
    // Checked before this shortcut, so malformed bytes fail even when nothing changes.
    if (change.owner_kept && change.group_kept) return std::string(acl);
    // Without a mask, 07 leaves every entry's rights unclipped.
    unsigned under_mask = permissions(acl, mask).value_or(07);
    OwnerChange measured = change;
    if (!change.group_kept) {
        std::optional<unsigned> own;
        unsigned least_named = 07;
        for (const Entry& e : *entries) {
            if (e.tag != group) continue;
            // The AND over every named group's effective rights; with no named groups it stays 07.
            least_named &= e.perm & under_mask;
            if (e.id == new_group) own = e.perm & under_mask;
        }
        // The new group's own named entry if it has one, else what others get, never above the
        // least named group.
        measured.new_group_had = own.value_or(*others_perm) & least_named;
    }
    ClassRights kept = kept_rights({*owner_perm, *group_perm & under_mask, *others_perm}, measured);
    // An unchanged owner leaves the mask uncapped, since 07 masks nothing.
    unsigned owner_cap = change.owner_kept ? 07u : *owner_perm;
    std::string result(acl);
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const Entry& e = (*entries)[i];
        unsigned perm = e.perm;
        if (e.tag == user_obj) perm = kept.owner;
        if (e.tag == group_obj) perm = kept.group;
        if (e.tag == other) perm = kept.others;
        if (e.tag == mask) perm &= owner_cap;
        if (e.tag == user && !change.owner_kept && e.id == old_owner) perm &= *owner_perm;
        // The permission field of entry i sits at 4 + i * 8 + 2, e.g. byte 14 for entry 1.
        write16(result, header_size + i * entry_size + 2, perm);
    }
    return result;
}

}  // namespace pagefix
