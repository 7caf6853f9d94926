// The new file's life, over a folder held in memory: which names it tries,
// how it writes, when it replaces the page, and what it says when a step
// fails.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "new_file.h"

namespace {

using pagefix::FileState;
using pagefix::NewFile;
using pagefix::NewFilePiece;
using pagefix::TempNames;

// Error codes for the fake. Only taken counts as a name clash for name_taken, and reason turns
// each code into system-style text.
constexpr int taken = 1, no_room = 2, busy = 3, denied = 4;

// A folder in memory, and the faults it is asked to show.
struct FakeFolder {
    // Holds the temporary file as well as the page, so a case can count the files that are left.
    std::map<std::string, std::string> files;  // name -> content
    FileState page_state;                      // what the page looks like now
    bool page_gone = false;
    // make uses these up first, one per call: with 3, the first three attempts fail and the fourth
    // succeeds.
    int names_taken = 0;      // the next this many fresh names exist already
    int make_error = 0;       // making a file fails thus, after the taken names
    // Only the second write fails. With the 10 MiB page in the case table, the first 8 MiB piece
    // is already written by then.
    int write_error = 0;      // the second write fails thus
    std::size_t most_per_write = SIZE_MAX;  // a write takes no more than this
    // At 1, a stop is reported once one write is recorded, so it falls between the first and
    // second piece; at -1 it is never reported.
    int stop_after_writes = -1;  // a stop is heard once this many writes are done
    bool rename_refused = false;
    int remove_error = 0;
    int makes = 0;
    std::vector<std::size_t> writes;  // the bytes each write was offered
    std::vector<std::string> calls;   // "rename", "remove"
};

// The mechanism that NewFile<FakeCalls> drives. Each call reads and changes the FakeFolder that
// folder points to, so folder must be set through mechanism() before create.
struct FakeCalls {
    using Error = int;
    using Page = const std::string;

    FakeFolder* folder = nullptr;
    std::string made;

    // Taken names come first, then make_error, which applies to every later call and so is tried
    // once only, and only then a real clash in files.
    Error make(const std::string& name) {
        ++folder->makes;
        if (folder->names_taken > 0) {
            --folder->names_taken;
            return taken;
        }
        if (folder->make_error != 0) return folder->make_error;
        if (folder->files.count(name) != 0) return taken;
        // Makes an empty entry and remembers its name, so that each later write appends to it.
        folder->files[name];
        made = name;
        return 0;
    }
    bool name_taken(Error error) const { return error == taken; }
    std::optional<std::string> stopping() {
        if (folder->stop_after_writes >= 0 && folder->writes.size() >= std::size_t(folder->stop_after_writes)) {
            return std::string("stopped");
        }
        return std::nullopt;
    }
    // The bytes offered are recorded before any failure or shortening, so writes shows what
    // NewFile offered, not what was stored.
    Error write(const NewFilePiece& piece, std::size_t& written) {
        std::size_t offered = 0;
        for (int i = 0; i < piece.count; ++i) offered += piece.slices[i].size();
        folder->writes.push_back(offered);
        if (folder->write_error != 0 && folder->writes.size() == 2) return folder->write_error;
        written = 0;
        for (int i = 0; i < piece.count; ++i) {
            // most_per_write caps the total across slices. With a cap of 50 and slices of 100, 3
            // and 7 bytes, the first gives 50 and the others give 0, so written is 50.
            std::string_view slice = piece.slices[i].substr(0, folder->most_per_write - written);
            folder->files[made] += slice;
            written += slice.size();
        }
        return 0;
    }
    template <class Unchanged>
    std::optional<std::string> replace(const std::string& name, const std::string& page, Unchanged unchanged) {
        std::optional<FileState> now;
        if (!folder->page_gone) now = folder->page_state;
        if (!unchanged(now)) return std::nullopt;
        folder->calls.push_back("rename");
        if (folder->rename_refused) return std::string("cannot replace the page: refused");
        // A rename is modelled as the page taking the new file's content while the new name
        // disappears, which leaves one entry.
        folder->files[page] = folder->files[name];
        folder->files.erase(name);
        return std::nullopt;
    }
    Error remove(const std::string& name) {
        // The call is recorded even when it then fails.
        folder->calls.push_back("remove");
        if (folder->remove_error != 0) return folder->remove_error;
        folder->files.erase(name);
        return 0;
    }
    std::string reason(Error error) const {
        switch (error) {
            case taken: return "File exists";
            case no_room: return "No space left on device";
            case busy: return "Device or resource busy";
            default: return "Permission denied";
        }
    }
};

// The state the page had when read. A case changes one field of page_state to make the page look
// different: size 3 to 4, changed nanoseconds 5 to 6, or mode.
FileState read_state() {
    FileState state;
    state.device = 1;
    state.file = 42;
    state.size = 3;
    state.links = 1;
    state.modified = {100, 5};
    state.changed = {100, 5};
    return state;
}

// A page's whole life as the page stores lead it: made, written, replaced,
// and removed again on any failure.
std::optional<std::string> rewrite(FakeFolder& folder, const std::array<std::string_view, 3>& parts) {
    // A second TempNames(7) yields the same first name, which the removal test relies on to
    // predict the name.
    TempNames names(7);
    NewFile<FakeCalls> file;
    file.mechanism().folder = &folder;
    // A failed create returns at once, since there is no new file to discard.
    if (auto failure = file.create(names, " in /srv/site")) return failure;
    std::string page = "index.htm";
    auto failure = file.write_all(parts);
    if (!failure) failure = file.replace(page, read_state());
    if (failure) {
        // A failed discard adds its own message after "; ", as the last case of the table shows.
        if (auto left = file.discard()) *failure += "; " + *left;
    }
    return failure;
}

TEST(NewFile, EachStepThatFailsLeavesThePageAndNoNewFile) {
    struct Case {
        const char* why;
        void (*set_up)(FakeFolder&);
        // Only a prefix, because the last case's message goes on to name the temporary file.
        std::optional<std::string> failure;  // a prefix; the name is random
        int makes;                           // names tried
        std::vector<std::string> calls;
        bool page_replaced;
    } cases[] = {
        {"all well", [](FakeFolder&) {}, std::nullopt, 1, {"rename"}, true},
        {"a name taken three times", [](FakeFolder& f) { f.names_taken = 3; }, std::nullopt, 4, {"rename"}, true},
        {"a name taken 99 times: the last attempt", [](FakeFolder& f) { f.names_taken = 99; }, std::nullopt,
         100, {"rename"}, true},
        {"a name taken 100 times", [](FakeFolder& f) { f.names_taken = 100; },
         "cannot create a temporary file in /srv/site: File exists", 100, {}, false},
        {"no room for the file: no second try", [](FakeFolder& f) { f.make_error = no_room; },
         "cannot create a temporary file in /srv/site: No space left on device", 1, {}, false},
        {"a write fails", [](FakeFolder& f) { f.write_error = no_room; }, "cannot write: No space left on device",
         1, {"remove"}, false},
        {"a stop between pieces", [](FakeFolder& f) { f.stop_after_writes = 1; }, "stopped", 1, {"remove"}, false},
        {"the page changed", [](FakeFolder& f) { f.page_state.size = 4; },
         "changed while being rewritten; left as it is", 1, {"remove"}, false},
        {"the page was touched", [](FakeFolder& f) { f.page_state.changed.nanoseconds = 6; },
         "changed while being rewritten; left as it is", 1, {"remove"}, false},
        {"the page is gone", [](FakeFolder& f) { f.page_gone = true; },
         "changed while being rewritten; left as it is", 1, {"remove"}, false},
        {"the rename is refused", [](FakeFolder& f) { f.rename_refused = true; },
         "cannot replace the page: refused", 1, {"rename", "remove"}, false},
        {"the page changed, and the new file cannot be removed",
         [](FakeFolder& f) {
             // A change of mode alone marks the page as changed; the remove then fails with busy,
             // so the new file stays and is named.
             f.page_state.mode = 0600;
             f.remove_error = busy;
         },
         "changed while being rewritten; left as it is; the temporary file .pagefix-", 1, {"remove"}, false},
    };
    // 10 MiB is more than one 8 MiB piece, which gives the write-error and stop cases a first
    // piece that succeeds before they fail.
    const std::string big(std::size_t(10) << 20, 'x');
    for (const Case& c : cases) {
        FakeFolder folder;
        folder.files["index.htm"] = "old";
        folder.page_state = read_state();
        c.set_up(folder);
        std::optional<std::string> failure = rewrite(folder, {std::string_view(big), "<b>", ""});
        if (c.failure) {
            ASSERT_TRUE(failure) << c.why;
            // rfind from position 0 returning 0 is a starts-with test.
            EXPECT_EQ(failure->rfind(*c.failure, 0), 0u) << c.why << ": " << *failure;
        } else {
            EXPECT_FALSE(failure) << c.why << ": " << *failure;
        }
        EXPECT_EQ(folder.calls, c.calls) << c.why;
        EXPECT_EQ(folder.makes, c.makes) << c.why;
        if (c.page_replaced) {
            EXPECT_EQ(folder.files["index.htm"], big + "<b>") << c.why;
            // A single file left shows that the temporary file was renamed over the page, not
            // copied.
            EXPECT_EQ(folder.files.size(), 1u) << c.why;
        } else {
            EXPECT_EQ(folder.files["index.htm"], "old") << c.why;
            // Only a file that could not be removed is left, and it is named.
            EXPECT_EQ(folder.files.size(), folder.remove_error != 0 ? 2u : 1u) << c.why;
        }
    }
}

TEST(NewFile, ARemovalThatFailsNamesTheFileAndItsFolder) {
    FakeFolder folder;
    folder.remove_error = denied;
    TempNames names(7);
    // Uses the same seed as names, so it predicts the name that create will choose.
    std::string name = TempNames(7).next(".tmp");
    NewFile<FakeCalls> file;
    file.mechanism().folder = &folder;
    ASSERT_FALSE(file.create(names, " in /srv/site"));
    EXPECT_EQ(file.discard(), "the temporary file " + name + " in /srv/site could not be removed: Permission denied");
    // After one attempt, a second discard reports nothing.
    EXPECT_FALSE(file.discard()) << "asked once";
}

TEST(NewFile, IsRemovedWhenDroppedUnlessItTookThePagesPlace) {
    FakeFolder folder;
    folder.page_state = read_state();
    TempNames names(7);
    {
        NewFile<FakeCalls> dropped;
        dropped.mechanism().folder = &folder;
        ASSERT_FALSE(dropped.create(names, ""));
        NewFile<FakeCalls> moved(std::move(dropped));  // the moved-from one removes nothing
    }
    // Exactly one remove: the moved-to file removes its file when dropped, and the moved-from one
    // does nothing.
    EXPECT_EQ(folder.calls, std::vector<std::string>{"remove"});
    EXPECT_TRUE(folder.files.empty());
    {
        NewFile<FakeCalls> placed;
        placed.mechanism().folder = &folder;
        ASSERT_FALSE(placed.create(names, ""));
        std::string page = "index.htm";
        ASSERT_FALSE(placed.replace(page, read_state()));
    }
    // Once the new file has taken the page's place, dropping it adds no remove, only the earlier
    // rename.
    EXPECT_EQ(folder.calls, (std::vector<std::string>{"remove", "rename"}));
    EXPECT_EQ(folder.files.count("index.htm"), 1u);
}

TEST(NewFile, WritesInBoundedPiecesAndGoesOnWhereAWriteFallsShort) {
    constexpr std::size_t mib = std::size_t(1) << 20;
    // The table's numbers depend on this 8 MiB bound. For parts of 20 MiB, 1 and 1 byte, the
    // pieces are 8, 8 and 4 MiB + 2; for 5 MiB, 5 MiB and 1 byte, the first piece takes all of the
    // first part and 3 MiB of the second.
    ASSERT_EQ(pagefix::page_piece_bytes, 8 * mib);
    struct Case {
        std::array<std::size_t, 3> parts;
        std::size_t most_per_write;
        std::vector<std::size_t> offered;
        const char* why;
    } cases[] = {
        {{100, 3, 0}, SIZE_MAX, {103}, "a plain page: the parts in one write"},
        {{0, 0, 0}, SIZE_MAX, {}, "nothing to write: no write"},
        {{0, 5, 0}, SIZE_MAX, {5}, "empty parts are skipped"},
        {{8 * mib, 0, 0}, SIZE_MAX, {8 * mib}, "exactly the bound"},
        {{20 * mib, 1, 1}, SIZE_MAX, {8 * mib, 8 * mib, 4 * mib + 2}, "a large page in bounded pieces"},
        {{5 * mib, 5 * mib, 1}, SIZE_MAX, {8 * mib, 2 * mib + 1}, "a piece spans parts"},
        {{100, 3, 7}, 50, {110, 60, 10}, "short writes: the rest is offered again"},
    };
    for (const Case& c : cases) {
        std::array<std::string, 3> parts;
        // Each part gets its own letter, so the content check below would catch parts written out
        // of order.
        for (std::size_t i = 0; i < 3; ++i) parts[i].assign(c.parts[i], static_cast<char>('a' + i));
        FakeFolder folder;
        folder.most_per_write = c.most_per_write;
        TempNames names(7);
        NewFile<FakeCalls> file;
        file.mechanism().folder = &folder;
        ASSERT_FALSE(file.create(names, ""));
        ASSERT_FALSE(file.write_all({parts[0], parts[1], parts[2]})) << c.why;
        EXPECT_EQ(folder.writes, c.offered) << c.why;
        // The file matches the joined parts exactly, so short writes and retries neither lose nor
        // repeat bytes.
        EXPECT_TRUE(folder.files[file.name()] == parts[0] + parts[1] + parts[2]) << c.why;
    }
}

}  // namespace
