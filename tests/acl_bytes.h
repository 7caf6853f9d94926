// ACLs for tests, as Linux stores them in "system.posix_acl_access": a
// version word, then tag, permissions and id per entry, little-endian.
// Tags: 1 owner, 2 named user, 4 owning group, 8 named group, 16 mask, 32 others.
#pragma once

#include <array>
#include <initializer_list>
#include <string>

// The id of entries that have none (owner, owning group, mask, others).
inline constexpr unsigned any_id = 0xFFFFFFFF;

inline std::string acl(std::initializer_list<std::array<unsigned, 3>> entries) {
    std::string bytes("\x02\0\0\0", 4);
    for (const auto& [tag, perm, id] : entries) {
        for (unsigned value : {tag & 0xFF, tag >> 8, perm & 0xFF, perm >> 8}) bytes += static_cast<char>(value);
        for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((id >> shift) & 0xFF);
    }
    return bytes;
}
