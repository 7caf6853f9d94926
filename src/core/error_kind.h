// What a failed call's error means to the rules, whatever system said it:
// each platform maps its own codes (errno, GetLastError) to these, and the
// rules decide from them.
#pragma once

namespace pagefix {

enum class ErrorKind {
    other,
    no_room,        // the disk, a quota or a kernel table is full
    unsupported,    // the file system keeps nothing of this kind
    not_permitted,  // only a privilege the runner lacks allows it
    access_denied,  // refused by rights, or, on Windows, while a file is being deleted
    in_use,         // another program holds the file without sharing it
    locked,         // another program holds a lock on part of the file
};

}  // namespace pagefix
