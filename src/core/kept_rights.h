// The rights of a page's new file where its owner or group cannot be kept:
// who moves between the owner, group and others classes, and what each
// class may still do, so that access only narrows; and the mode and ACL that
// follow for the new file.
#pragma once

#include <optional>
#include <string>

namespace pagefix {

// What the three classes of a file may do: owner, group and others, three
// bits each (read 4, write 2, execute 1).
struct ClassRights {
    unsigned owner = 0, group = 0, others = 0;
    friend bool operator==(const ClassRights& a, const ClassRights& b) {
        return a.owner == b.owner && a.group == b.group && a.others == b.others;
    }
};

// What a page's new file could keep of the page's owner and group, and what
// the people who land in its new classes could do with the page before.
struct OwnerChange {
    bool owner_kept = true;
    bool group_kept = true;
    unsigned runner_had = 0;     // the runner's rights over the page, when the owner changes
    unsigned new_group_had = 0;  // the new group's rights over the page, when the group changes
};

// The rights of a page's new file. Where the owner or the group cannot be
// kept, people move between classes: the runner becomes the owner, and the
// page's owner and the members of its group may now fall into the new group
// or into others. Each class gets no more than anyone who may land in it had
// before, so access only narrows: the owner gets the runner's own rights;
// the group what the new group had, capped by what the page's group (and,
// when it changes, owner) had; others what they had, capped likewise.
ClassRights kept_rights(ClassRights page, const OwnerChange& change);

// The permission bits of a page's new file: kept_rights for the three
// classes; set-user-ID only with the owner, set-group-ID only with the group.
unsigned kept_mode(unsigned page_mode, const OwnerChange& change);

// What a page's new file is given of the page's rights.
struct KeptAccess {
    unsigned mode = 0;                   // its permission bits
    std::optional<std::string> acl;      // its access ACL, where the page has one
    std::optional<std::string> failure;  // the page's ACL is not one this tool knows
};

// The mode and ACL of a page's new file, from the page's mode, its access
// ACL (if any), who owned it (`old_owner`) and what could be kept of its
// owner and group (`change`; the new group's rights are found here, not
// read from it). Without an ACL, kept_mode, where the new group was among
// others. With one, the ACL that kept_acl leaves, whose bits the mode shows
// beside the set-ID and sticky bits that kept_mode keeps; the new group
// (`new_group`) has what its entry in the ACL allows.
KeptAccess kept_access(unsigned page_mode, const std::optional<std::string>& page_acl, OwnerChange change,
                       unsigned old_owner, unsigned new_group);

}  // namespace pagefix
