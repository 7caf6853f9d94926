// What a page's new file carries where the file system or the folder has
// rules of its own: XFS projects and allocation hints, btrfs flags that
// clash, little room for attributes, and a system without /proc. Each file
// system is a small image made and loop-mounted for the case.
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "acl_bytes.h"
#include "end_to_end.h"
#include "posix_setup.h"
#include "traced_run_linux.h"

namespace {

// Appends to a file; on an empty one whose flags were just set, the bytes
// go in without making the file anew.
void append_file(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::app) << bytes;
}

// An ioctl on a file or folder, which is opened for it.
template <class Value>
bool file_ioctl(const fs::path& file, unsigned long request, Value& value) {
    int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK);
    bool done = fd >= 0 && ioctl(fd, request, &value) == 0;
    if (fd >= 0) close(fd);
    return done;
}

fsxattr hints_of(const fs::path& file) {
    fsxattr hints{};
    EXPECT_TRUE(file_ioctl(file, FS_IOC_FSGETXATTR, hints)) << file;
    return hints;
}

// Gives `file` a project and an extent size hint (0: none), and, for a
// folder, the flags that hand them on.
void give_hints(const fs::path& file, unsigned project, unsigned extent_size, unsigned folder_flags = 0) {
    fsxattr hints = hints_of(file);
    hints.fsx_projid = project;
    hints.fsx_xflags &= ~(FS_XFLAG_EXTSIZE | FS_XFLAG_EXTSZINHERIT | FS_XFLAG_PROJINHERIT);
    hints.fsx_xflags |= folder_flags;
    if (extent_size != 0 && folder_flags == 0) hints.fsx_xflags |= FS_XFLAG_EXTSIZE;
    hints.fsx_extsize = extent_size;
    ASSERT_TRUE(file_ioctl(file, FS_IOC_FSSETXATTR, hints)) << file << ": " << std::strerror(errno);
}

// On XFS a page's project and allocation hints are its own, but a folder
// that hands its files its project lets no file of another project in: the
// new file takes the folder's project, as the page would on any rewrite.
TEST_F(EndToEnd, XfsPagesKeepTheirProjectAndHintsUnlessTheFolderGivesItsProject) {
    ScratchMount xfs(root, "mkfs.xfs -q -f", "", 300);
    if (!xfs.why_not().empty()) GTEST_SKIP() << xfs.why_not();
    constexpr unsigned mib = 1 << 20;
    struct Case {
        const char* why;
        unsigned folder_project, folder_flags, folder_extent_size;
        unsigned page_project, page_extent_size;
        unsigned project, extent_size;  // the page's, after the run
        std::string warning;
    } cases[] = {
        {"a plain folder", 0, 0, 0, 7, mib, 7, mib, ""},
        {"a folder with a project that it does not hand on", 42, 0, 0, 7, mib, 7, mib, ""},
        {"a folder that hands on its project, the page's own", 42, FS_XFLAG_PROJINHERIT, 0, 42, mib, 42, mib, ""},
        {"a folder that hands on another project", 42, FS_XFLAG_PROJINHERIT, 0, 7, mib, 42, mib,
         "its project ID 7 could not be kept: the folder gives its files project ID 42"},
        {"a folder's extent size hint is not the page's", 0, FS_XFLAG_EXTSZINHERIT, 4 * mib, 0, 0, 0, 0, ""},
        {"nor does it replace the page's own", 0, FS_XFLAG_EXTSZINHERIT, 4 * mib, 0, mib, 0, mib, ""},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        fs::path folder = xfs.at() / ("case-" + std::to_string(++number));
        fs::create_directories(folder);
        give_hints(folder, c.folder_project, c.folder_extent_size, c.folder_flags);
        append_file(folder / "a.htm", "");
        give_hints(folder / "a.htm", c.page_project, c.page_extent_size);  // on an empty file only
        append_file(folder / "a.htm", page_lower);
        ToolResult result = run_tool(folder);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, c.warning.empty() ? "" : lines({"pagefix: warning: a.htm: " + c.warning}));
        EXPECT_EQ(bytes_of(folder / "a.htm"), fixed_lower);
        fsxattr after = hints_of(folder / "a.htm");
        EXPECT_EQ(after.fsx_projid, c.project);
        EXPECT_EQ(after.fsx_extsize, c.extent_size);
        EXPECT_EQ((after.fsx_xflags & FS_XFLAG_EXTSIZE) != 0, c.extent_size != 0);
    }

    // A folder that the runner may enter and write but not read cannot be
    // asked what it gives its files; the new file's project still tells.
    SCOPED_TRACE("through a link, in a folder that the runner may not read");
    const fs::path site = xfs.at() / "site", real = xfs.at() / "real";
    fs::create_directories(site);
    fs::create_directories(real);
    give_hints(real, 42, 0, FS_XFLAG_PROJINHERIT);
    append_file(real / "a.htm", page_lower);
    give_hints(real / "a.htm", 7, 0);
    fs::create_symlink("../real/a.htm", site / "a.htm");
    for (const fs::path& each : {site, real, real / "a.htm", site / "a.htm"}) {
        ASSERT_EQ(lchown(each.c_str(), other_user, other_group), 0);
    }
    ASSERT_EQ(chmod(real.c_str(), 0333), 0);
    ToolOptions as_other;
    as_other.binary = binary_for_any_user();
    as_other.child_setup = as_user(other_user, other_group);
    ToolResult result = run_tool(site, as_other);
    ASSERT_EQ(chmod(real.c_str(), 0755), 0);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, lines({"pagefix: warning: a.htm: its project ID 7 could not be kept: the folder gives its "
                                 "files project ID 42"}));
    EXPECT_EQ(bytes_of(real / "a.htm"), fixed_lower);
    EXPECT_EQ(hints_of(real / "a.htm").fsx_projid, 42u);
}

std::string attribute(const fs::path& file, const std::string& name) {
    char value[256];
    ssize_t n = getxattr(file.c_str(), name.c_str(), value, sizeof value);
    return n < 0 ? "(none)" : std::string(value, static_cast<std::size_t>(n));
}

// btrfs has no compression beside no copy-on-write: a new file that took
// one from its folder must lose it before it takes the page's other one.
TEST_F(EndToEnd, BtrfsPagesKeepTheirOwnStorageFlagsWhateverTheFolderHas) {
    ScratchMount btrfs(root, "mkfs.btrfs -q -f", "", 128);
    if (!btrfs.why_not().empty()) GTEST_SKIP() << btrfs.why_not();
    const int compressed = FS_COMPR_FL, no_cow = FS_NOCOW_FL;
    struct Case {
        const char* why;
        int folder_flags;
        int page_flags;
        const char* compression;  // the page's btrfs.compression, if any
    } cases[] = {
        {"a compressed page in a no-copy-on-write folder", no_cow, compressed, nullptr},
        {"a no-copy-on-write page in a compressed folder", compressed, no_cow, nullptr},
        {"a plain page in a compressed folder", compressed, 0, nullptr},
        {"a plain page in a no-copy-on-write folder", no_cow, 0, nullptr},
        {"a page compressed its own way in a no-copy-on-write folder", no_cow, compressed, "zstd"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        fs::path folder = btrfs.at() / ("case-" + std::to_string(++number));
        fs::create_directories(folder);
        int flags = c.folder_flags;
        ASSERT_TRUE(file_ioctl(folder, FS_IOC_SETFLAGS, flags));
        append_file(folder / "a.htm", "");  // the flags take only on an empty file
        for (int step : {0, c.page_flags}) ASSERT_TRUE(file_ioctl(folder / "a.htm", FS_IOC_SETFLAGS, step));
        if (c.compression != nullptr) {
            ASSERT_EQ(setxattr((folder / "a.htm").c_str(), "btrfs.compression", c.compression,
                               std::strlen(c.compression), 0),
                      0);
        }
        append_file(folder / "a.htm", page_lower);
        const std::string compression = attribute(folder / "a.htm", "btrfs.compression");
        ToolResult result = run_tool(folder);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(bytes_of(folder / "a.htm"), fixed_lower);
        flags = 0;
        EXPECT_TRUE(file_ioctl(folder / "a.htm", FS_IOC_GETFLAGS, flags));
        EXPECT_EQ(flags & (compressed | no_cow), c.page_flags);
        EXPECT_EQ(attribute(folder / "a.htm", "btrfs.compression"), compression);
    }
}

// ext4 with 1 KiB blocks holds a file's attributes in one block: a page's
// attributes fit there, but not beside the ACL that a new file takes from
// its folder's default ACL, which is never the page's anyway.
TEST_F(EndToEnd, AttributesThatFitOnThePageFitOnItsNewFile) {
    ScratchMount ext4(root, "mkfs.ext4 -q -F -b 1024");
    if (!ext4.why_not().empty()) GTEST_SKIP() << ext4.why_not();
    // Owner, 40 named users, group, mask, others.
    std::string folder_default = acl({{1, 7, any_id}});
    for (unsigned user = 1000; user < 1040; ++user) folder_default += acl({{2, 4, user}}).substr(4);
    folder_default += acl({{4, 5, any_id}, {16, 7, any_id}, {32, 5, any_id}}).substr(4);
    struct Case {
        const char* why;
        std::string page_acl;
    } cases[] = {
        {"a page without an ACL", ""},
        {"a page with an ACL of its own", acl({{1, 6, any_id}, {2, 4, 1234}, {4, 4, any_id}, {16, 4, any_id},
                                                {32, 0, any_id}})},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        fs::path folder = ext4.at() / ("case-" + std::to_string(++number));
        fs::create_directories(folder);
        ASSERT_EQ(setxattr(folder.c_str(), "system.posix_acl_default", folder_default.data(), folder_default.size(), 0),
                  0);
        const fs::path page = folder / "a.htm";
        append_file(page, page_lower);
        ASSERT_EQ(chmod(page.c_str(), 0640), 0);
        if (c.page_acl.empty()) {
            ASSERT_EQ(removexattr(page.c_str(), "system.posix_acl_access"), 0);
        } else {
            ASSERT_EQ(setxattr(page.c_str(), "system.posix_acl_access", c.page_acl.data(), c.page_acl.size(), 0), 0);
        }
        // Attributes until the page has no room left, less one: what is left
        // is less than the folder's default ACL takes.
        const std::string value(100, 'v');
        std::vector<std::string> names;
        for (int i = 0;; ++i) {
            std::string name = "user.a" + std::to_string(i);
            if (setxattr(page.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
                ASSERT_EQ(errno, ENOSPC);
                break;
            }
            names.push_back(name);
        }
        ASSERT_GE(names.size(), 2u);
        ASSERT_EQ(removexattr(page.c_str(), names.back().c_str()), 0);
        names.pop_back();
        const std::string page_acl = c.page_acl.empty() ? "(none)" : attribute(page, "system.posix_acl_access");
        ToolResult result = run_tool(folder);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(bytes_of(page), fixed_lower);
        for (const std::string& name : names) EXPECT_EQ(attribute(page, name), value) << name;
        EXPECT_EQ(attribute(page, "system.posix_acl_access"), page_acl);
        struct stat st {};
        ASSERT_EQ(stat(page.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
}

// Without /proc (a build chroot, a bare mount namespace) a page changed a
// moment ago is still watched for changes by others, through its name, and
// such a change is still seen. The run gets a mount namespace of its own
// with an empty /proc; its pages keep whole-second times, so that a page
// changed as the run starts is one whose times could hide a change.
TEST_F(EndToEnd, PagesChangedAMomentAgoAreWatchedWithoutProc) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizers' runtime reads its options and threads from /proc: this build needs it";
#endif
    ScratchMount ext2(root, "mkfs.ext2 -q -F -I 128");
    if (!ext2.why_not().empty()) GTEST_SKIP() << ext2.why_not();
    if (strace_program().empty()) GTEST_SKIP() << "needs strace to hold the run at its flush";
    const fs::path site = ext2.at() / "site", real = ext2.at() / "real";
    fs::create_directories(site);
    fs::create_directories(real);
    fs::create_symlink("../real/b.htm", site / "b.htm");
    const std::string changed = "<html><head><title>B</title></head>\r\n<body>ILBRK GTSS LTSS</body>";
    const std::vector<fs::path> pages{site / "a.htm", real / "b.htm"};  // b.htm: through the link site/b.htm
    const std::string refused = ": changed while being rewritten; left as it is";
    struct Case {
        const char* why;
        std::optional<fs::path> changed;  // while the run waits for its flush, within the second it read the page
        std::string inject;               // a refusal that strace makes
        std::vector<std::string> errors;
        std::optional<fs::path> kept;     // left as it was
    } cases[] = {
        {"pages left alone", std::nullopt, "", {}, std::nullopt},
        {"a page in the folder, changed by another", pages[0], "", {"a.htm" + refused}, std::nullopt},
        {"a page in the folder a link leads to, changed by another", pages[1], "", {"b.htm" + refused},
         std::nullopt},
        // The first page's second try, by its name.
        {"a page that cannot be watched by its name either", std::nullopt,
         "inotify_add_watch:error=EACCES:when=2",
         {"a.htm: cannot watch it for changes by others (/proc is not mounted, and by its name: Permission "
          "denied), and its times alone could miss one; left as it is"},
         pages[0]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        for (const fs::path& page : pages) {
            std::ofstream(page, std::ios::binary) << page_lower;
            // Another user's, and the run without the right to a lease on
            // it: the watch alone tells.
            ASSERT_EQ(chown(page.c_str(), other_user, other_group), 0);
        }
        TracedRun traced;
        // Held at its flush only where a page is changed meanwhile.
        if (c.changed) traced.hold = {"syncfs", "fsync"};
        if (!c.inject.empty()) traced.inject = {c.inject};
        traced.child_setup = [&pages] {
            drop_lease_right();
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
                _exit(125);
            }
            // Changed just now, as far as their times can tell.
            for (const fs::path& page : pages) {
                if (chmod(page.c_str(), 0644) != 0) _exit(125);
            }
        };
        traced.while_held = [&c, &changed](int) {
            std::ofstream(*c.changed, std::ios::binary) << changed;  // the same size
        };
        TracedResult result = run_traced(site, traced);
        if (result.status == 125) GTEST_SKIP() << "cannot give the run a mount namespace without /proc";
        if (c.changed) {
            EXPECT_TRUE(result.held) << "the run never reached its flush";
        }
        std::vector<std::string> errors;
        for (const std::string& error : c.errors) errors.push_back("pagefix: " + error);
        EXPECT_EQ(result.status, errors.empty() ? 0 : 1);
        EXPECT_EQ(result.err, lines(errors));
        for (const fs::path& page : pages) {
            EXPECT_EQ(bytes_of(page), page == c.changed ? changed : page == c.kept ? page_lower : fixed_lower) << page;
        }
    }
}

}  // namespace
