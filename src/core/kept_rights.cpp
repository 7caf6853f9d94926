#include "kept_rights.h"

#include "acl_rules.h"

namespace pagefix {

ClassRights kept_rights(ClassRights page, const OwnerChange& change) {
    ClassRights kept = page;
    if (!change.owner_kept) {
        kept.owner = change.runner_had & 07;
        kept.group &= page.owner;  // the page's owner may be in the group now
        kept.others &= page.owner;
    }
    if (!change.group_kept) {
        // Members of the page's group, and its owner if that changed too,
        // may be in the new group or among others now.
        kept.group = change.new_group_had & page.group & (change.owner_kept ? 07u : page.owner);
        kept.others &= page.group;
    }
    return kept;
}

unsigned kept_mode(unsigned page_mode, const OwnerChange& change) {
    ClassRights page{(page_mode >> 6) & 07, (page_mode >> 3) & 07, page_mode & 07};
    ClassRights kept = kept_rights(page, change);
    unsigned special = page_mode & 07000;
    if (!change.owner_kept) special &= ~04000u;
    if (!change.group_kept) special &= ~02000u;
    return special | kept.owner << 6 | kept.group << 3 | kept.others;
}

KeptAccess kept_access(unsigned page_mode, const std::optional<std::string>& page_acl, OwnerChange change,
                       unsigned old_owner, unsigned new_group) {
    KeptAccess kept;
    if (!page_acl) {
        change.new_group_had = page_mode & 07;  // the new group was among others
        kept.mode = kept_mode(page_mode, change);
        return kept;
    }
    kept.acl = kept_acl(*page_acl, change, old_owner, new_group);
    std::optional<unsigned> bits = kept.acl ? acl_mode_bits(*kept.acl) : std::nullopt;
    if (!bits) {
        kept.acl.reset();
        kept.failure = "cannot keep the ACL: the page's ACL is not one this tool knows";
        return kept;
    }
    kept.mode = (kept_mode(page_mode, change) & 07000u) | *bits;
    return kept;
}

}  // namespace pagefix
