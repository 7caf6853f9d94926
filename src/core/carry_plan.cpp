/*
 * Turns the facts gathered about a page, its folder and its new file into one plan.
 * carry_questions tells the platform which extra facts about the new file it must fetch, and it
 * runs again inside plan_carry. plan_carry then combines the carry_rules pieces (flag steps,
 * hints, attribute filter) with kept_access for the ACL and mode, and collects the notes. The
 * Windows plan comes from two attribute words alone.
 */
#include "carry_plan.h"

#include "call_rules.h"
#include "kept_rights.h"

namespace pagefix {
namespace {

// A page with neither a project nor any carried extended flag has nothing of its own to give, so
// only a folder that passes a project can make the new file's hints worth asking.
bool has_hints(const StorageHints& hints) { return hints.project != 0 || (hints.xflags & xflag::carried) != 0; }

}  // namespace

CarryQuestions carry_questions(const PageFacts& page, const FolderTraits& folder, const NewFileFacts& file) {
    CarryQuestions asked;
    // Example: page flags 0x80 (no_atime) in a folder that passes none are still asked, since the
    // page's flag must be set. Page flags 0x10 (immutable, not carried) in such a folder are not
    // asked, since nothing would change.
    asked.new_file_flags = page.flags && ((*page.flags & inode_flag::carried) != 0 || folder.passes_flags);
    asked.new_file_hints = page.hints && (has_hints(*page.hints) || folder.passes_project);
    asked.runner_rights = file.owner != page.owner;
    return asked;
}

CarryPlan plan_carry(const PageFacts& page, const FolderTraits& folder, const NewFileFacts& file) {
    CarryPlan plan;
    CarryQuestions asked = carry_questions(page, folder, file);
    if (asked.new_file_flags) plan.flag_steps = flag_steps(*page.flags, file.flags.value_or(0), inode_flag::carried);
    if (asked.new_file_hints && file.hints) {
        std::optional<unsigned> forced = folder.forced_project;
        // A nonzero project on the freshly made file can only have come from its folder, so it
        // counts as the folder's even where the folder itself could not be asked.
        if (!forced && file.hints->project != 0) forced = file.hints->project;
        HintsPlan hints = kept_hints(*page.hints, *file.hints, forced);
        if (hints.warning) plan.notes.push_back(*hints.warning);
        // Where the result equals what the file already has, no hints are planned, so no call is
        // spent on them.
        if (hints.hints != *file.hints) {
            plan.hints = hints.hints;
            plan.hints_move_project = hints.hints.project != file.hints->project;
        }
    }
    plan.drop_inherited_acl = drop_inherited_acl(folder.default_acl, folder.owner, page.owner, file.runner);
    for (const std::string& name : page.attributes) {
        if (carried_as_attribute(name)) plan.attributes.push_back(name);
    }
    OwnerChange change{file.owner == page.owner, file.group == page.group, page.runner_rights, 0};
    KeptAccess access = kept_access(page.mode, page.acl, change, page.owner, file.group);
    plan.acl = std::move(access.acl);
    plan.mode = access.mode;
    // Set-group-ID may be dropped without an error, so the mode is read back afterwards for
    // dropped_mode_note.
    plan.ask_mode_after = (access.mode & 02000u) != 0;
    plan.failure = std::move(access.failure);
    return plan;
}

WindowsCarryPlan plan_windows_carry(unsigned page, unsigned new_file) {
    WindowsCarryPlan plan;
    // The content must never stand unencrypted on disk.
    if ((page & win_attribute::encrypted) && !(new_file & win_attribute::encrypted)) {
        plan.failure = "cannot keep the encryption: the new file could not be encrypted";
    }
    // Compression is planned only where it is missing, so a file made already compressed costs no
    // call.
    plan.compress = (page & win_attribute::compressed) && !(new_file & win_attribute::compressed);
    plan.attributes = kept_attributes(page);
    return plan;
}

std::string dropped_compression_note(std::string_view reason) {
    return "its compression could not be kept (" + std::string(reason) + "); stored uncompressed";
}

}  // namespace pagefix
