// What a page carries besides its bytes, as found and after the run: owner,
// group, mode, ACL and extended attributes, for root and for another user.
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <initializer_list>

#include "acl_bytes.h"
#include "end_to_end.h"
#include "posix_setup.h"
#include "traced_run_linux.h"

using namespace std::string_literals;

namespace {

constexpr gid_t page_group = 5678;

// Everything the tool must keep, as one comparable value.
struct Carried {
    unsigned mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    std::string acl;                               // empty: none
    std::map<std::string, std::string> attributes;  // other extended attributes
    bool operator==(const Carried& other) const {
        return mode == other.mode && owner == other.owner && group == other.group && acl == other.acl &&
               attributes == other.attributes;
    }
};

std::ostream& operator<<(std::ostream& out, const Carried& c) {
    out << std::oct << "mode " << c.mode << std::dec << ", owner " << c.owner << ":" << c.group << ", acl "
        << (c.acl.empty() ? "none" : std::to_string(c.acl.size()) + " bytes");
    for (const auto& [name, value] : c.attributes) out << ", " << name << "=" << value;
    return out;
}

std::string attribute(const fs::path& file, const std::string& name) {
    char value[4096];
    ssize_t n = lgetxattr(file.c_str(), name.c_str(), value, sizeof value);
    return n < 0 ? std::string() : std::string(value, static_cast<std::size_t>(n));
}

Carried carried(const fs::path& file) {
    Carried c;
    struct stat st {};
    if (lstat(file.c_str(), &st) != 0) return c;
    c.mode = st.st_mode & 07777;
    c.owner = st.st_uid;
    c.group = st.st_gid;
    c.acl = attribute(file, "system.posix_acl_access");
    char names[4096];
    ssize_t n = llistxattr(file.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        std::string name = names + at;
        if (name.rfind("system.", 0) != 0) c.attributes[name] = attribute(file, name);
    }
    return c;
}

void give(const fs::path& file, const Carried& c) {
    ASSERT_EQ(chown(file.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    if (c.acl.empty()) {
        removexattr(file.c_str(), "system.posix_acl_access");  // the folder's default gave it one
    } else {
        ASSERT_EQ(setxattr(file.c_str(), "system.posix_acl_access", c.acl.data(), c.acl.size(), 0), 0);
    }
    for (const auto& [name, value] : c.attributes) {
        ASSERT_EQ(setxattr(file.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << name;
    }
}

struct Case {
    const char* why;
    Carried page;          // as found
    std::string defaults;  // the folder's default ACL, if any
    bool by_other_user;    // run by other_user (a member of page_group where said), else root
    bool member_of_group;
    Carried expected;      // after the run
    gid_t setgid_folder = 0;  // the folder's group, handed to new files, if any
    gid_t runner_group = 0;   // another group of the runner's, if any
};

TEST_F(EndToEnd, APageKeepsWhatItCarriesOrOnlyLosesRights) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to set owners, ACLs and trusted attributes";
    const std::string named_read = acl({{1, 6, any_id}, {2, 4, other_user}, {4, 0, any_id}, {16, 4, any_id}, {32, 0, any_id}});
    const std::string folder_default =
        acl({{1, 7, any_id}, {2, 6, other_user}, {4, 5, any_id}, {16, 7, any_id}, {32, 0, any_id}});
    // The runner may write through a named entry of its own.
    const std::string group_rw =
        acl({{1, 6, any_id}, {2, 6, other_user}, {4, 6, any_id}, {16, 6, any_id}, {32, 4, any_id}});
    const std::string group_as_others =
        acl({{1, 6, any_id}, {2, 6, other_user}, {4, 4, any_id}, {16, 6, any_id}, {32, 4, any_id}});
    // group::--- denies the page's group what others (and the runner, by name) may.
    const std::string deny_group =
        acl({{1, 6, any_id}, {2, 6, other_user}, {4, 0, any_id}, {16, 6, any_id}, {32, 4, any_id}});
    const std::string denied = acl({{1, 6, any_id}, {2, 6, other_user}, {4, 0, any_id}, {16, 6, any_id}, {32, 0, any_id}});
    const std::string own_entry =
        acl({{1, 7, any_id}, {4, 4, any_id}, {8, 5, 1004}, {16, 5, any_id}, {32, 7, any_id}});
    const std::string own_entry_kept =
        acl({{1, 7, any_id}, {4, 4, any_id}, {8, 5, 1004}, {16, 5, any_id}, {32, 4, any_id}});
    // The owner may only read; group 2001, the runner's, may write.
    const std::string owner_reads =
        acl({{1, 4, any_id}, {4, 4, any_id}, {8, 6, 2001}, {16, 6, any_id}, {32, 0, any_id}});
    const std::string owner_still_reads =
        acl({{1, 6, any_id}, {4, 0, any_id}, {8, 6, 2001}, {16, 4, any_id}, {32, 0, any_id}});
    const uid_t o = other_user;
    const Case cases[] = {
        {"root keeps owner, group, set-id bits and every attribute",
         {06755, 1234, page_group, "", {{"user.note", "kept"}, {"trusted.mark", "t"}, {"security.mark", "s"}}},
         "", false, false,
         {06755, 1234, page_group, "", {{"user.note", "kept"}, {"trusted.mark", "t"}, {"security.mark", "s"}}}},
        {"a named user keeps read, and the mask stays the group bits",
         {0640, 1234, page_group, named_read, {}}, "", false, false, {0640, 1234, page_group, named_read, {}}},
        {"the folder's default ACL takes no right from others",
         {0644, 1234, page_group, "", {}}, folder_default, false, false, {0644, 1234, page_group, "", {}}},
        {"the folder's default ACL gives no right to a named user",
         {0660, 1234, page_group, "", {}}, folder_default, false, false, {0660, 1234, page_group, "", {}}},
        {"another user's set-user-ID page becomes the runner's without set-user-ID; the new group gets others' rights",
         {04666, 1234, page_group, "", {{"user.note", "kept"}}}, "", true, false,
         {0666, o, other_group, "", {{"user.note", "kept"}}}},
        {"a member of the page's group keeps the group and set-group-ID",
         {02664, 1234, page_group, "", {}}, "", true, true, {02664, o, page_group, "", {}}},
        {"a runner outside the group: its ACL entry gets others' rights, named entries stay",
         {0664, 1234, page_group, group_rw, {}}, "", true, false, {0664, o, other_group, group_as_others, {}}},
        {"members of a denied group fall among others, who then get nothing more than they had",
         {0664, 1234, page_group, deny_group, {}}, "", true, false, {0660, o, other_group, denied, {}}},
        {"the page's owner falls among others and gains nothing",
         {0607, 1234, page_group, "", {}}, "", true, false, {0700, o, other_group, "", {}}},
        {"the runner becomes the owner with its own rights, not the owner's",
         {0760, 1234, page_group, "", {}}, "", true, true, {0660, o, page_group, "", {}}},
        {"the page's owner, among a named group now, gains nothing through it",
         {0640, 1234, page_group, owner_reads, {}}, "", true, false, {0640, o, other_group, owner_still_reads, {}}, 0,
         2001},
        {"a new group from a setgid folder keeps what its own entry gave it, no more",
         {0757, 1234, page_group, own_entry, {}}, "", true, false, {0754, o, 1004, own_entry_kept, {}}, 1004},
    };
    std::size_t number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        fs::path folder = root / ("case-" + std::to_string(++number));
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::all);  // a shared folder
        if (c.setgid_folder != 0) {
            ASSERT_EQ(chown(folder.c_str(), 0, c.setgid_folder), 0);
            ASSERT_EQ(chmod(folder.c_str(), 02777), 0);
        }
        if (!c.defaults.empty()) {
            ASSERT_EQ(setxattr(folder.c_str(), "system.posix_acl_default", c.defaults.data(), c.defaults.size(), 0), 0);
        }
        write(folder.filename().string() + "/a.htm", page_lower);
        give(folder / "a.htm", c.page);
        ToolOptions options;
        if (c.by_other_user) {
            options.binary = binary_for_any_user();
            std::vector<gid_t> groups;
            if (c.member_of_group) groups.push_back(page_group);
            if (c.runner_group != 0) groups.push_back(c.runner_group);
            options.child_setup = as_user(other_user, other_group, groups);
        }
        ToolResult result = run_tool(folder, options);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(carried(folder / "a.htm"), c.expected);
        EXPECT_EQ(snapshot()[folder.filename().string() + "/a.htm"], fixed_lower);
    }
}

// Attributes that only the kernel may set on a new file are no reason to
// fail: a file capability that the runner may not set only takes a right
// away, so it is dropped with a warning.
TEST_F(EndToEnd, AFileCapabilityThatCannotBeKeptIsDroppedWithAWarning) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to give a file a capability";
    fs::permissions(root, fs::perms::all);
    write("a.htm", page_lower);
    ASSERT_EQ(chown(path("a.htm").c_str(), other_user, other_group), 0);  // before: a chown clears capabilities
    // cap_net_raw+p, as `setcap` writes it (version 2).
    const std::string capability = "\x01\0\0\x02\0\x20\0\0\0\0\0\0\0\0\0\0\0\0\0\0"s;
    ASSERT_EQ(setxattr(path("a.htm").c_str(), "security.capability", capability.data(), capability.size(), 0), 0);
    ToolOptions options;
    options.binary = binary_for_any_user();
    options.child_setup = as_user(other_user, other_group);
    ToolResult result = run(options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, lines({"pagefix: warning: a.htm: its file capabilities (security.capability) could not "
                                 "be kept; dropped"}));
    EXPECT_EQ(carried(path("a.htm")), (Carried{0644, other_user, other_group, "", {}}));
}

// A step the system refuses drops what it refused, with a note, only where
// that takes nothing else away; any other refusal fails the page, which is
// left as it was. The refusals are strace's, but one: the system drops
// set-group-ID, without an error, for a runner outside the file's group
// (root without CAP_FSETID).
TEST_F(EndToEnd, ARefusedStepDropsWithANoteOrFailsThePage) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to give pages other owners and set their attributes";
    if (strace_program().empty()) GTEST_SKIP() << "needs strace to make the system refuse a step";
    const std::string named_read = acl({{1, 6, any_id}, {2, 4, other_user}, {4, 0, any_id}, {16, 4, any_id}, {32, 0, any_id}});
    const std::function<void()> without_fsetid = [] {
        if (prctl(PR_CAPBSET_DROP, CAP_FSETID, 0, 0, 0) != 0) _exit(125);
    };
    struct Case {
        const char* why;
        Carried page;
        std::string inject;
        std::string error;  // what is said, after "pagefix: " or "pagefix: warning: ", of a.htm
        bool replaced;
        Carried expected;   // where replaced
        std::function<void()> child_setup = nullptr;
    } cases[] = {
        {"an attribute that the file system cannot hold", {0644, 1234, page_group, "", {{"user.note", "n"}}},
         "fsetxattr:error=EOPNOTSUPP", "warning: a.htm: the file system cannot hold the extended attribute "
         "user.note; dropped", true, {0644, 1234, page_group, "", {}}},
        {"an attribute refused otherwise", {0644, 1234, page_group, "", {{"user.note", "n"}}},
         "fsetxattr:error=EIO", "a.htm: cannot keep the extended attribute user.note: Input/output error", false, {}},
        {"an ACL refused", {0640, 1234, page_group, named_read, {}}, "fsetxattr:error=EIO",
         "a.htm: cannot keep the ACL: Input/output error", false, {}},
        {"no permissions here, and the new file has no more than the page", {0644, 1234, page_group, "", {}},
         "fchmod:error=EOPNOTSUPP", "", true, {0600, 1234, page_group, "", {}}},
        {"no permissions here, and the new file has more than the page", {0400, 1234, page_group, "", {}},
         "fchmod:error=EOPNOTSUPP", "a.htm: cannot set permissions: Operation not supported", false, {}},
        {"set-group-ID dropped by the system", {02644, 1234, page_group, "", {}}, "",
         "warning: a.htm: set-group-ID could not be kept; dropped", true, {0644, 1234, page_group, "", {}},
         without_fsetid},
    };
    std::size_t number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        fs::path folder = root / ("case-" + std::to_string(++number));
        fs::create_directories(folder);
        write(folder.filename().string() + "/a.htm", page_lower);
        give(folder / "a.htm", c.page);
        TracedRun traced;
        if (!c.inject.empty()) traced.inject = {c.inject};
        traced.child_setup = c.child_setup;
        TracedResult result = run_traced(folder, traced);
        if (result.status == 125) GTEST_SKIP() << "cannot drop CAP_FSETID for the run";
        EXPECT_EQ(result.status, c.replaced ? 0 : 1);
        EXPECT_EQ(result.err, c.error.empty() ? "" : lines({"pagefix: " + c.error}));
        EXPECT_EQ(bytes_of(folder / "a.htm"), c.replaced ? fixed_lower : page_lower);
        EXPECT_EQ(carried(folder / "a.htm"), c.replaced ? c.expected : c.page);
        EXPECT_EQ(temporary_files_in(folder), std::vector<std::string>{});
    }
}

int inode_flags(const fs::path& file) {
    int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK);
    int flags = -1;
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
    if (fd >= 0) close(fd);
    return flags;
}

bool set_inode_flags(const fs::path& file, int flags) {
    int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK);
    bool done = fd >= 0 && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) close(fd);
    return done;
}

// How a file is stored is the page's too: its flags go with it, and those a
// new file would take from its folder do not.
TEST_F(EndToEnd, InodeFlagsAreThePagesNotTheFolders) {
    if (!running_as_root()) GTEST_SKIP() << "needs root for some inode flags";
    const int page_flags = FS_SECRM_FL | FS_UNRM_FL | FS_NODUMP_FL | FS_NOATIME_FL;
    const int folder_flags = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL;
    write("site/flagged.htm", page_lower);
    write("site/plain.htm", page_lower);
    int base = inode_flags(path("site/flagged.htm"));
    if (base < 0 || !set_inode_flags(path("site/flagged.htm"), base | page_flags) ||
        !set_inode_flags(path("site"), inode_flags(path("site")) | folder_flags)) {
        GTEST_SKIP() << "the file system here keeps no such flags";
    }
    int folder_base = inode_flags(path("site"));
    ToolResult result = run_tool(path("site"));
    set_inode_flags(path("site"), folder_base & ~folder_flags);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(inode_flags(path("site/flagged.htm")) & (page_flags | folder_flags), page_flags);
    EXPECT_EQ(inode_flags(path("site/plain.htm")) & (page_flags | folder_flags), 0);
    EXPECT_EQ(snapshot()["site/plain.htm"], fixed_lower);
}

// In an append-only folder a new file could be made but never put in the
// page's place, nor removed again: nothing is started there.
TEST_F(EndToEnd, AnAppendOnlyFolderGetsNoTemporaryFile) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to make a folder append-only";
    write("a.htm", page_lower);
    int flags = inode_flags(root);
    if (flags < 0 || !set_inode_flags(root, flags | FS_APPEND_FL)) GTEST_SKIP() << "no append-only folders here";
    ToolResult result = run();
    Snapshot after = snapshot();
    set_inode_flags(root, flags);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, lines({"pagefix: a.htm: cannot replace pages: the folder is append-only or immutable"}));
    EXPECT_EQ(after, (Snapshot{{"a.htm", page_lower}}));
}

}  // namespace
