// What a page's new file carries of the page, decided at once. The platform
// gathers the facts of the page, of its folder (once for all its pages) and
// of the new file, each only where the page may carry something of that
// kind; the plan says what the new file is given and what is said of what it
// cannot keep; the platform applies it in the order its steps need, and asks
// carry_rules for the verdict on any step the system refuses.
//
// The steps come in two halves. First the new file, still empty, is given
// the page's owner and group, always, where the process may: so that nothing
// set later is undone by the change of owner, and so that what follows knows
// which rights may stay. Then, from what the new file ended up with, the plan
// for the rest: the inode flags, project and hints (before the content, since
// some take effect only on an empty file), then after the content the
// folder's inherited ACL dropped, the extended attributes, the ACL, and last
// the mode.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "carry_rules.h"

namespace pagefix {

// Linux's inode flags (FS_IOC_GETFLAGS) that these rules use.
namespace inode_flag {
inline constexpr unsigned secure_deletion = 0x1;
inline constexpr unsigned undelete = 0x2;
inline constexpr unsigned compressed = 0x4;
inline constexpr unsigned synchronous = 0x8;
inline constexpr unsigned immutable = 0x10;
inline constexpr unsigned append_only = 0x20;
inline constexpr unsigned no_dump = 0x40;
inline constexpr unsigned no_atime = 0x80;
inline constexpr unsigned no_compression = 0x400;
inline constexpr unsigned journal_data = 0x4000;
inline constexpr unsigned no_tail = 0x8000;
inline constexpr unsigned no_cow = 0x800000;
// What says how a file is stored or handled, and what its owner may set.
inline constexpr unsigned carried = secure_deletion | undelete | compressed | synchronous | no_dump | no_atime |
                                    no_compression | journal_data | no_tail | no_cow;
}  // namespace inode_flag

// What a folder does to the files made in it, asked once for all its pages.
struct FolderTraits {
    bool passes_flags = true;    // new files may start with inode flags of their own
    bool passes_project = true;  // new files may start with a project or allocation hints
    bool append_only = false;    // names may be added but never removed or replaced
    std::optional<unsigned> forced_project;  // the project it gives every file in it, if any
    std::optional<bool> default_acl;  // whether it gives new files an ACL; unknown where it could not be asked
    unsigned owner = 0;               // who may give it one
};

// What the new file's plan depends on of the page.
struct PageFacts {
    unsigned mode = 0;  // permission, set-id and sticky bits
    unsigned owner = 0;
    unsigned group = 0;
    std::optional<unsigned> flags;           // its inode flags, where the file system keeps them
    std::optional<StorageHints> hints;       // its project and hints, where the file system keeps them
    std::vector<std::string> attributes;     // the names of its extended attributes
    std::optional<std::string> acl;          // its access ACL, where it has one
    unsigned runner_rights = 0;  // what the runner may do with it (read 4, write 2, execute 1), where asked
};

// What the new file has once it was given the page's owner and group.
struct NewFileFacts {
    unsigned owner = 0;  // as it ended up: the page's, or the runner's where it could not be given away
    unsigned group = 0;
    unsigned runner = 0;                // who made it
    std::optional<unsigned> flags;      // the inode flags it was made with, where asked
    std::optional<StorageHints> hints;  // the project and hints it was made with, where asked
};

// Which facts the plan needs beyond those every page gives, each of which
// costs a call: the new file's flags where the page has flags to give or the
// folder may have given it some, its hints likewise, and what the runner may
// do with the page where the owner could not be kept (the new file's owner
// then gets the runner's rights).
struct CarryQuestions {
    bool new_file_flags = false;
    bool new_file_hints = false;
    bool runner_rights = false;
};
CarryQuestions carry_questions(const PageFacts& page, const FolderTraits& folder, const NewFileFacts& file);

// What the new file is given, step by step.
struct CarryPlan {
    // Before the content.
    std::vector<unsigned> flag_steps;    // the inode flag words to set, in order (flag_steps)
    std::optional<StorageHints> hints;   // the project and hints to set, where they change (kept_hints)
    bool hints_move_project = false;     // they give it another project than it was made with
    // After it.
    bool drop_inherited_acl = false;     // the ACL it may have taken from its folder is removed
    std::vector<std::string> attributes;  // the page's extended attributes to copy, in order
    std::optional<std::string> acl;       // the access ACL to give it (kept_access)
    unsigned mode = 0;                    // its permission bits, set last (kept_access)
    bool ask_mode_after = false;          // the system may drop set-group-ID without an error
    // What is not kept: notes said as warnings, or the reason the page fails.
    std::vector<std::string> notes;
    std::optional<std::string> failure;
};

// The plan for everything but the owner and group, from what the new file
// has after them. A new file whose flags could not be asked is taken to have
// none; one whose hints could not be asked keeps them. The project is the
// folder's where it gives its files one, or where the new file shows one
// that could come only from the folder (a folder only walked through cannot
// be asked).
CarryPlan plan_carry(const PageFacts& page, const FolderTraits& folder, const NewFileFacts& file);

// What a page's new file keeps of the page's attributes on Windows, from the
// page's and those the new file was made with (new_file_attributes). What
// else Windows carries (streams, rights, label) is copied as it is, and the
// owner is kept where the process may set it: nothing to decide.
struct WindowsCarryPlan {
    bool compress = false;               // before the content: the page is compressed and the new file is not
    unsigned attributes = 0;             // set last (kept_attributes)
    std::optional<std::string> failure;  // the page is encrypted and the new file is not
};
WindowsCarryPlan plan_windows_carry(unsigned page, unsigned new_file);

// The note for a compression that the new file was refused (`reason`, the
// system's words): it is stored uncompressed, which takes nothing from anyone.
std::string dropped_compression_note(std::string_view reason);

}  // namespace pagefix
