/*
 * Small stateless rules that carry_plan combines. They say which extended attributes are copied,
 * which refusals turn into notes rather than failures, and how a new file's inode flags,
 * allocation hints and Windows attributes follow from the page's. The note functions return
 * nothing where the refusal is to fail the page.
 */
#include "carry_rules.h"

namespace pagefix {

bool carried_as_attribute(std::string_view name) {
    return name != "system.posix_acl_access" && name != "system.posix_acl_default" && name != "security.ima" &&
           name != "security.evm";
}

std::optional<std::string> dropped_attribute_note(std::string_view name, ErrorKind error) {
    if (error == ErrorKind::unsupported) {
        return "the file system cannot hold the extended attribute " + std::string(name) + "; dropped";
    }
    if (name == "security.capability" && error == ErrorKind::not_permitted) {
        return std::string("its file capabilities (security.capability) could not be kept; dropped");
    }
    return std::nullopt;
}

std::optional<std::string> dropped_flags_note(ErrorKind error) {
    if (error != ErrorKind::unsupported) return std::nullopt;
    return std::string("the file system cannot hold its inode flags; dropped");
}

std::optional<std::string> dropped_hints_note(ErrorKind error, bool moves_project) {
    if (error != ErrorKind::unsupported || moves_project) return std::nullopt;
    return std::string("the file system cannot hold its allocation hints; dropped");
}

bool refused_mode_passes(ErrorKind error, unsigned wanted, unsigned now) {
    // Only the bits within 07777 count. The refusal passes where the fixed mode grants nothing the
    // page lacks. Example: wanted 0644 with now 0755 gives 0111, so the page fails; now 0600 gives
    // 0 and passes.
    return error == ErrorKind::unsupported && (now & 07777 & ~wanted) == 0;
}

std::optional<std::string> dropped_mode_note(unsigned wanted, unsigned now) {
    // A note comes only where set-group-ID was wanted and is now gone; other lost bits produce
    // nothing here.
    if (!(wanted & 02000u) || (now & 02000u)) return std::nullopt;
    return std::string("set-group-ID could not be kept; dropped");
}

std::vector<unsigned> flag_steps(unsigned page, unsigned new_file, unsigned carried) {
    std::vector<unsigned> steps;
    // Non-carried bits of the new file, such as immutable, survive both words. Example: new_file
    // 0x4 from the folder and page 0x800080 give cleared 0, then wanted 0x800080, so the steps are
    // [0, 0x800080].
    unsigned cleared = new_file & ~(carried & ~page);
    if (cleared != new_file) steps.push_back(cleared);
    unsigned wanted = (new_file & ~carried) | (page & carried);
    // Where the new file already matches the page, both comparisons fail and no step is returned.
    if (wanted != cleared) steps.push_back(wanted);
    return steps;
}

HintsPlan kept_hints(const StorageHints& page, const StorageHints& new_file, std::optional<unsigned> folder_project) {
    HintsPlan plan;
    StorageHints& next = plan.hints;
    next.xflags = (new_file.xflags & ~xflag::carried) | (page.xflags & xflag::carried);
    // A size survives only together with its flag; otherwise it is zeroed, even where the new file
    // had one from the folder.
    next.extent_size = (next.xflags & xflag::extent_size) ? page.extent_size : 0;
    next.cow_extent_size = (next.xflags & xflag::cow_extent_size) ? page.cow_extent_size : 0;
    next.project = folder_project.value_or(page.project);
    // The warning appears only where the folder's project differs from the page's.
    if (next.project != page.project) {
        plan.warning = "its project ID " + std::to_string(page.project) +
                       " could not be kept: the folder gives its files project ID " + std::to_string(next.project);
    }
    return plan;
}

// Hidden is always set; of the page's own bits, only encrypted is passed on at creation.
unsigned new_file_attributes(unsigned page) { return win_attribute::hidden | (page & win_attribute::encrypted); }

// Archive is added whether or not the page had it.
unsigned kept_attributes(unsigned page) { return (page & win_attribute::carried) | win_attribute::archive; }

}  // namespace pagefix
