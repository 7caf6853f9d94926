// The rights of a page's new file where its owner or group cannot be kept:
// who moves between the owner, group and others classes, and what each
// class may still do, so that access only narrows.
#pragma once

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

}  // namespace pagefix
