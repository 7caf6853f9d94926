// Whether a page is still the file that was read, when its times need the
// system to report a change, and what is said where one may have gone
// unseen: tables.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "change_rules.h"

namespace {

// Whether the system must be asked to report changes: the times alone miss
// one made within the step of the file system's clock after the page's last
// change, which is 2 s where times are whole seconds.
TEST(ChangeWatch, IsNeededWhileTheLastChangesClockStepLasts) {
    using pagefix::FileTime;
    const FileTime now{1000, 50'000'000};
    struct Case {
        FileTime changed;
        bool watch;
        const char* why;
    } cases[] = {
        {{900, 1}, false, "changed long ago"},
        {{1000, 1}, true, "changed 50 ms ago"},
        {{999, 950'000'001}, true, "changed just under 100 ms ago, in the second before"},
        {{999, 950'000'000}, false, "changed 100 ms ago"},
        {{999, 50'000'000}, false, "changed a second ago"},
        {{1000, 0}, true, "whole seconds, this second"},
        {{998, 0}, true, "whole seconds, two seconds ago"},
        {{997, 0}, false, "whole seconds, three seconds ago"},
        {{900, 0}, false, "whole seconds, long ago"},
        {{1000, 60'000'000}, true, "changed after the clock's now"},
        {{4'000'000'000'000, 1}, true, "changed far in the future"},
        {{1, 1}, false, "changed far in the past"},
    };
    for (const Case& c : cases) EXPECT_EQ(pagefix::times_may_hide_a_change(c.changed, now), c.watch) << c.why;
}

// Just before its rename a page must still be the file that was read: any
// one fact that moved means someone else changed it.
TEST(SameState, AnyMovedFactIsAChange) {
    using pagefix::FileState;
    const FileState read{8, 100, 512, 1, 0100644, 1000, 1000, {1700000000, 5}, {1700000000, 7}};
    struct Case {
        void (*change)(FileState&);
        bool same;
        const char* why;
    } cases[] = {
        {[](FileState&) {}, true, "nothing moved"},
        {[](FileState& s) { s.device = 9; }, false, "another device"},
        {[](FileState& s) { s.file = 101; }, false, "another file under the name"},
        {[](FileState& s) { s.size = 513; }, false, "written longer"},
        {[](FileState& s) { s.links = 2; }, false, "a hard link more"},
        {[](FileState& s) { s.mode = 0100600; }, false, "chmod"},
        {[](FileState& s) { s.owner = 0; }, false, "chown"},
        {[](FileState& s) { s.group = 0; }, false, "chgrp"},
        {[](FileState& s) { s.modified.nanoseconds = 6; }, false, "written over in place, same size"},
        {[](FileState& s) { s.modified.seconds = 1700000001; }, false, "written a second later"},
        {[](FileState& s) { s.changed.nanoseconds = 8; }, false, "an attribute or ACL set: only the change time shows it"},
        {[](FileState& s) { s.changed.seconds = 1699999999; }, false, "times set back"},
    };
    for (const Case& c : cases) {
        FileState now = read;
        c.change(now);
        EXPECT_EQ(pagefix::same_state(read, now), c.same) << c.why;
        EXPECT_EQ(pagefix::same_state(now, read), c.same) << c.why;
    }
}

// A page that cannot be watched, or whose watch may have missed a change, is
// left as it is, and the note says which.
TEST(ChangeWatch, ThatCannotBeTrustedLeavesThePage) {
    using pagefix::ErrorKind;
    const std::string tail = "), and its times alone could miss one; left as it is";
    struct Case {
        std::string reason, expected;
    } cases[] = {
        {pagefix::unwatchable(ErrorKind::no_room, "No space left on device", false),
         "cannot watch it for changes by others (the user's limit of inotify watches is reached" + tail},
        {pagefix::unwatchable(ErrorKind::other, "Too many open files", false),
         "cannot watch it for changes by others (Too many open files" + tail},
        {pagefix::unwatchable(ErrorKind::no_room, "No space left on device", true),
         "cannot watch it for changes by others (/proc is not mounted, and by its name: the user's limit of inotify "
         "watches is reached" + tail},
        {pagefix::unwatchable_path_moved("the folder /srv/site"),
         "cannot watch it for changes by others (/proc is not mounted, and the path of the folder /srv/site leads "
         "elsewhere now" + tail},
    };
    for (const Case& c : cases) EXPECT_EQ(c.reason, c.expected);

    struct Seen {
        bool changed, overflowed;
        std::optional<std::string> reason;
    } seen[] = {
        {false, false, std::nullopt},
        {true, false, "changed while being rewritten; left as it is"},
        {true, true, "changed while being rewritten; left as it is"},
        {false, true,
         "may have changed while being rewritten (more changes came than could be followed); left as it is"},
    };
    for (const Seen& c : seen) {
        EXPECT_EQ(pagefix::changed_after_read(c.changed, c.overflowed), c.reason) << c.changed << c.overflowed;
    }
}

// A lease is asked of the runner's pages always, and of others' until one
// was refused for want of the right; only a page open for writing elsewhere
// is left for its refusal.
TEST(PageLease, IsAskedWhereItMayBeHadAndOnlyAWriterLeavesThePage) {
    EXPECT_TRUE(pagefix::ask_for_lease(true, false));
    EXPECT_TRUE(pagefix::ask_for_lease(true, true)) << "the owner's lease is never refused for want of the right";
    EXPECT_TRUE(pagefix::ask_for_lease(false, false)) << "a privileged runner may have one";
    EXPECT_FALSE(pagefix::ask_for_lease(false, true));

    EXPECT_EQ(pagefix::lease_refused(pagefix::ErrorKind::in_use), "open for writing by another program; left as it is");
    for (pagefix::ErrorKind other : {pagefix::ErrorKind::access_denied, pagefix::ErrorKind::not_permitted,
                                     pagefix::ErrorKind::unsupported, pagefix::ErrorKind::other}) {
        EXPECT_EQ(pagefix::lease_refused(other), std::nullopt) << "no check is possible: the page goes on";
    }
}

// On Windows each kind of change moves one fact alone; each must tell.
// Rights and streams move only the change time; a second name moves the
// links (and the change time).
TEST(WindowsFileState, EachFactThatAChangeMovesTellsIt) {
    using pagefix::WindowsFileFacts;
    const WindowsFileFacts read{7, 42, 100, 1, 0x20, 133'000'000'000'000'000, 133'000'000'000'000'000};
    struct Case {
        const char* change;
        void (*apply)(WindowsFileFacts&);
    } cases[] = {
        {"rights, a stream, or content of the same size written with its write time set back: the change time "
         "alone",
         [](WindowsFileFacts& f) { f.change += 1; }},
        {"attributes", [](WindowsFileFacts& f) { f.attributes |= 0x2; }},
        {"a hard link", [](WindowsFileFacts& f) { ++f.links; }},
        {"content", [](WindowsFileFacts& f) { f.size += 1; }},
        {"the write time alone", [](WindowsFileFacts& f) { f.last_write += 1; }},
        {"another file under the name", [](WindowsFileFacts& f) { f.index += 1; }},
        {"another volume", [](WindowsFileFacts& f) { f.volume += 1; }},
    };
    EXPECT_TRUE(pagefix::same_state(pagefix::windows_file_state(read), pagefix::windows_file_state(read)));
    for (const Case& c : cases) {
        WindowsFileFacts now = read;
        c.apply(now);
        EXPECT_FALSE(pagefix::same_state(pagefix::windows_file_state(now), pagefix::windows_file_state(read)))
            << c.change;
    }
    pagefix::FileState state = pagefix::windows_file_state(read);
    EXPECT_EQ(state.changed.seconds, 13'300'000'000);
    WindowsFileFacts odd = read;
    odd.change += 12'345;
    EXPECT_EQ(pagefix::windows_file_state(odd).changed.nanoseconds, 1'234'500) << "100 ns steps";
}

}  // namespace
