// What a new file carries of its page, on tables: which extended attributes
// are copied and which refusals only drop one, the order of its inode flags,
// and its project and allocation hints.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "carry_rules.h"

namespace {

// Inode flags as Linux numbers them.
constexpr unsigned compressed = 0x4, no_dump = 0x40, no_atime = 0x80, no_cow = 0x800000;
// The immutable bit lies outside carried, so the flag-step cases below can show that a bit which
// is not carried is never given from the page and never cleared from the new file.
constexpr unsigned not_carried = 0x10;  // immutable: never the page's to give
// The mask handed to flag_steps: only these four bits are set or cleared from the page, and every
// other bit is left as the new file has it.
constexpr unsigned carried = compressed | no_dump | no_atime | no_cow;

// Exclusions match whole names only: "security.ima.x" is copied although "security.ima" is not, so
// a prefix match would fail that row. Both POSIX ACL names are refused.
TEST(ExtendedAttributes, AreCopiedExceptTheAclsAndTheKernelsMeasures) {
    // name is the attribute's full name; copied is what carried_as_attribute must return for it.
    struct Case {
        const char* name;
        bool copied;
    } cases[] = {
        {"user.mime_type", true},           {"security.selinux", true},        {"security.capability", true},
        {"trusted.md5", true},              {"system.posix_acl_access", false}, {"system.posix_acl_default", false},
        {"security.ima", false},            {"security.evm", false},           {"security.ima.x", true},
    };
    // Streaming the name makes each failure say which attribute broke.
    for (const Case& c : cases) EXPECT_EQ(pagefix::carried_as_attribute(c.name), c.copied) << c.name;
}

// A refusal drops the attribute, with a note, only where that takes nothing
// from anyone but the attribute itself; any other fails the page.
TEST(ExtendedAttributes, AreDroppedWithANoteOnlyWhereThePageCannotHoldThem) {
    using pagefix::ErrorKind;
    // A note of nullopt means the refusal must fail the page rather than drop the attribute.
    // unsupported drops any name with the generic note. not_permitted drops only
    // security.capability, with a note of its own. no_room, access_denied and other fail the page
    // even for user.a or security.capability.
    struct Case {
        const char* name;
        ErrorKind error;
        std::optional<std::string> note;
    } cases[] = {
        {"user.a", ErrorKind::unsupported, "the file system cannot hold the extended attribute user.a; dropped"},
        {"security.capability", ErrorKind::unsupported,
         "the file system cannot hold the extended attribute security.capability; dropped"},
        {"security.capability", ErrorKind::not_permitted,
         "its file capabilities (security.capability) could not be kept; dropped"},
        {"security.selinux", ErrorKind::not_permitted, std::nullopt},
        {"trusted.a", ErrorKind::not_permitted, std::nullopt},
        {"user.a", ErrorKind::no_room, std::nullopt},
        {"security.capability", ErrorKind::access_denied, std::nullopt},
        {"user.a", ErrorKind::other, std::nullopt},
    };
    for (const Case& c : cases) {
        // The error kind is printed as its integer so a failure shows which kind it was.
        EXPECT_EQ(pagefix::dropped_attribute_note(c.name, c.error), c.note) << c.name << " " << static_cast<int>(c.error);
    }
}

// Inode flags, hints and the mode that the system refuses: dropped with a
// note, or passed silently, only where that takes nothing but themselves
// away; any other refusal fails the page.
TEST(RefusedSteps, AreDroppedOnlyWhereThatTakesNothingElse) {
    using pagefix::ErrorKind;
    // The two expected notes; each is given only for unsupported.
    const std::string flags_dropped = "the file system cannot hold its inode flags; dropped";
    const std::string hints_dropped = "the file system cannot hold its allocation hints; dropped";
    // All five kinds are walked, so the cases also prove that only unsupported gives a note.
    for (ErrorKind error : {ErrorKind::unsupported, ErrorKind::not_permitted, ErrorKind::access_denied,
                            ErrorKind::no_room, ErrorKind::other}) {
        bool unsupported = error == ErrorKind::unsupported;
        // Every EXPECT inside the loop is tagged with the kind's integer.
        SCOPED_TRACE(static_cast<int>(error));
        EXPECT_EQ(pagefix::dropped_flags_note(error), unsupported ? std::optional(flags_dropped) : std::nullopt);
        EXPECT_EQ(pagefix::dropped_hints_note(error, false), unsupported ? std::optional(hints_dropped) : std::nullopt);
        // With the project argument true, no note comes for any kind, unsupported included.
        EXPECT_EQ(pagefix::dropped_hints_note(error, true), std::nullopt) << "a project is no hint to drop";
    }
    // wanted is the mode asked for, now the mode the file has after the refusal, and passes says
    // the refusal goes silently. Under unsupported it passes only if now adds no permission bit:
    // 0644 to 0600 passes, but 0600 to 0644 adds group and other read and fails. 0755 to 04755
    // adds set-user-ID and fails. 0100644 passes, since its 0100000 file-type bits are not
    // compared. Any other kind fails.
    struct Mode {
        const char* why;
        ErrorKind error;
        unsigned wanted, now;
        bool passes;
    } modes[] = {
        {"no permissions here: the file has what the page had", ErrorKind::unsupported, 0644, 0644, true},
        {"no permissions here: the file has less", ErrorKind::unsupported, 0644, 0600, true},
        {"no permissions here: the file has more", ErrorKind::unsupported, 0600, 0644, false},
        {"no permissions here: a set-ID bit is more", ErrorKind::unsupported, 0755, 04755, false},
        {"the file type's bits are no permission", ErrorKind::unsupported, 0644, 0100644, true},
        {"refused by rights", ErrorKind::not_permitted, 0644, 0600, false},
        {"any other refusal", ErrorKind::other, 0644, 0644, false},
    };
    for (const Mode& m : modes) EXPECT_EQ(pagefix::refused_mode_passes(m.error, m.wanted, m.now), m.passes) << m.why;
    const std::string set_group_id_dropped = "set-group-ID could not be kept; dropped";
    // A note comes only where wanted has set-group-ID (02000) and now lacks it. 0102755 still has
    // it beside its type bits, so it gives no note, and 0755 never asked for it.
    EXPECT_EQ(pagefix::dropped_mode_note(02755, 0100755), set_group_id_dropped);
    EXPECT_EQ(pagefix::dropped_mode_note(02755, 0102755), std::nullopt);
    EXPECT_EQ(pagefix::dropped_mode_note(0755, 0100755), std::nullopt);
}

// On Windows a new file starts hidden, encrypted where its page is, and
// ends with what says how the page is to be treated; never the page's
// read-only, directory or storage bits, and always archive, as any file just
// written.
TEST(WindowsAttributes, AreThoseThatSayHowAPageIsTreated) {
    namespace a = pagefix::win_attribute;
    // These bits are tested only to show they are never set; this compressed hides the Linux flag
    // of the same name above.
    constexpr unsigned read_only = 0x1, compressed = 0x800, offline = 0x1000, sparse = 0x200;
    // created is the attribute word a new file is made with: always hidden, plus encrypted where
    // the page has it. kept is the word set afterwards: archive plus the page's bits, so hidden
    // stays only where the page was hidden, and encrypted is not repeated.
    struct Case {
        unsigned page, created, kept;
        const char* why;
    } cases[] = {
        {0, a::hidden, a::archive, "a plain page"},
        {a::archive, a::hidden, a::archive, "archive as any new file"},
        {a::hidden | a::system, a::hidden, a::hidden | a::system | a::archive, "a hidden system page"},
        {a::encrypted, a::hidden | a::encrypted, a::archive, "encrypted from its first byte"},
        {a::not_content_indexed | a::temporary | a::no_scrub_data, a::hidden,
         a::not_content_indexed | a::temporary | a::no_scrub_data | a::archive, "how it is indexed, cached, scrubbed"},
        {a::pinned, a::hidden, a::pinned | a::archive, "kept on this device"},
        {a::unpinned, a::hidden, a::unpinned | a::archive, "left in the cloud"},
        {read_only | compressed | offline | sparse, a::hidden, a::archive, "none of these is set this way"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pagefix::new_file_attributes(c.page), c.created) << c.why;
        EXPECT_EQ(pagefix::kept_attributes(c.page), c.kept) << c.why;
    }
}

// Each step is a full flag word to set, in order. Where the new file has a carried bit the page
// lacks, a first step keeps only the shared bits and the bits that are not carried. A second step
// then sets the target. Example: page compressed|no_dump on a file with no_cow|no_dump gives
// {no_dump, compressed|no_dump}. No step is needed when the file already matches, and only one
// when nothing has to go.
TEST(FlagSteps, ClearWhatTheFolderGaveBeforeSettingThePagesOwn) {
    struct Case {
        const char* why;
        unsigned page, new_file;
        std::vector<unsigned> steps;
    } cases[] = {
        {"nothing to do", 0, 0, {}},
        {"the page's flags, already there", compressed, compressed, {}},
        {"the page's flags on a plain new file: one step", no_dump | no_atime, 0, {no_dump | no_atime}},
        {"the folder's flags, which the page lacks, go", 0, no_cow | no_dump, {0}},
        {"compression in a no-copy-on-write folder: no-COW goes first", compressed, no_cow, {0, compressed}},
        {"no-COW in a compressed folder: compression goes first", no_cow, compressed, {0, no_cow}},
        {"a flag both have stays through the clearing step", compressed | no_dump, no_cow | no_dump,
         {no_dump, compressed | no_dump}},
        {"flags that are not carried stay as the new file has them", no_cow, compressed | not_carried,
         {not_carried, no_cow | not_carried}},
        {"the page's flags that are not carried are not given", not_carried | no_dump, 0, {no_dump}},
    };
    // carried decides which bits the steps may touch.
    for (const Case& c : cases) EXPECT_EQ(pagefix::flag_steps(c.page, c.new_file, carried), c.steps) << c.why;
}

TEST(KeptHints, AreThePagesAndItsProjectUnlessTheFolderGivesOne) {
    using pagefix::StorageHints;
    namespace xflag = pagefix::xflag;
    // One mebibyte, 1048576 bytes, used for the extent size hints.
    constexpr unsigned mib = 1 << 20;
    constexpr unsigned has_attributes = 0x80000000;  // the file system's own, never changed
    // StorageHints fields are xflags, extent_size, cow_extent_size, project, in the order printed
    // below. folder_project is the project the folder forces, or nullopt where it forces none.
    struct Case {
        const char* why;
        // The page's hints replace the folder's. A size the folder gave leaves along with its
        // flag. The file system's own bits stay from the new file.
        StorageHints page, new_file;
        // A forced project different from the page's wins and yields a warning naming both, even
        // when the page's project is 0. A forced project equal to the page's gives no warning.
        std::optional<unsigned> folder_project;
        StorageHints expected;
        std::optional<std::string> warning;
    } cases[] = {
        {"a plain page in a plain folder", {}, {}, std::nullopt, {}, std::nullopt},
        {"the page's project and extent size hint",
         {xflag::extent_size, mib, 0, 7}, {}, std::nullopt, {xflag::extent_size, mib, 0, 7}, std::nullopt},
        {"every allocation hint", {xflag::carried, mib, 2 * mib, 0}, {}, std::nullopt,
         {xflag::carried, mib, 2 * mib, 0}, std::nullopt},
        {"a folder's extent size hint goes with its flag",
         {}, {xflag::extent_size | xflag::cow_extent_size, 4 * mib, 4 * mib, 0}, std::nullopt, {}, std::nullopt},
        {"the page's hint, not the folder's", {xflag::extent_size, mib, 0, 0}, {xflag::extent_size, 4 * mib, 0, 0},
         std::nullopt, {xflag::extent_size, mib, 0, 0}, std::nullopt},
        {"the file system's own flags stay", {}, {has_attributes, 0, 0, 0}, std::nullopt, {has_attributes, 0, 0, 0},
         std::nullopt},
        {"a folder that gives the page's own project", {0, 0, 0, 42}, {0, 0, 0, 42}, 42u, {0, 0, 0, 42},
         std::nullopt},
        {"a folder that gives another project wins, and says so",
         {xflag::extent_size, mib, 0, 7}, {0, 0, 0, 42}, 42u, {xflag::extent_size, mib, 0, 42},
         "its project ID 7 could not be kept: the folder gives its files project ID 42"},
        {"a page without a project in such a folder", {}, {0, 0, 0, 42}, 42u, {0, 0, 0, 42},
         "its project ID 0 could not be kept: the folder gives its files project ID 42"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        pagefix::HintsPlan plan = pagefix::kept_hints(c.page, c.new_file, c.folder_project);
        // On failure every field is printed: flags and sizes in hex, the project back in decimal.
        EXPECT_TRUE(plan.hints == c.expected) << std::hex << plan.hints.xflags << " " << plan.hints.extent_size << " "
                                              << plan.hints.cow_extent_size << " " << std::dec << plan.hints.project;
        // warning stays nullopt wherever nothing of the page is lost.
        EXPECT_EQ(plan.warning, c.warning);
    }
}

}  // namespace
