// The plan of what a page's new file carries: which facts it asks for, and
// what each fact moves in it. Each row starts from a plain page (its owner's,
// 0644, nothing else) in a plain folder, changes one fact, and says which
// parts of the plan move.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "acl_bytes.h"
#include "carry_plan.h"

namespace {

using pagefix::CarryPlan;
using pagefix::CarryQuestions;
using pagefix::FolderTraits;
using pagefix::NewFileFacts;
using pagefix::PageFacts;
using pagefix::StorageHints;
namespace flag = pagefix::inode_flag;
namespace xflag = pagefix::xflag;

// The page's owner and group are two distinct numbers. `runner` is 0, so the baseline run is
// root's and its new file gets the page's owner and group.
constexpr unsigned page_owner = 1234, page_group = 5678, runner = 0;
// 1 MiB (1,048,576 bytes), used as an extent size hint.
constexpr unsigned mib = 1 << 20;

// A plain page of a plain folder on a file system that keeps flags, hints and
// attributes, rewritten by root: everything is kept.
struct Facts {
    // The three inputs of `plan_carry` and `carry_questions`, bundled so each row can change one
    // of them.
    PageFacts page;
    FolderTraits folder;
    NewFileFacts file;
};

// The new file's owner and group equal the page's, so both count as kept. `flags` and `hints` are
// set, not `nullopt`, on both the page and the new file, which models a file system that keeps
// them. It also lets rows write `f.page.hints->project` directly. `default_acl` is false rather
// than `nullopt`, because `nullopt` means the folder could not be asked, which drops the ACL.
// `folder.owner` and `forced_project` keep their defaults.
Facts plain() {
    Facts facts;
    facts.page.mode = 0644;
    facts.page.owner = page_owner;
    facts.page.group = page_group;
    facts.page.flags = 0;
    facts.page.hints = StorageHints{};
    facts.folder.passes_flags = false;
    facts.folder.passes_project = false;
    facts.folder.default_acl = false;
    facts.file.owner = page_owner;
    facts.file.group = page_group;
    facts.file.runner = runner;
    facts.file.flags = 0;
    facts.file.hints = StorageHints{};
    return facts;
}

// The plan for `plain()`: mode 0644 and nothing else, meaning no flag steps, hints, attributes,
// ACL, notes or failure.
CarryPlan plain_plan() {
    CarryPlan plan;
    plan.mode = 0644;
    return plan;
}

// A field that `CarryPlan` gains must also be compared here, or the rows will not notice it move.
bool same(const CarryPlan& a, const CarryPlan& b) {
    return a.flag_steps == b.flag_steps && a.hints == b.hints && a.hints_move_project == b.hints_move_project &&
           a.drop_inherited_acl == b.drop_inherited_acl && a.attributes == b.attributes && a.acl == b.acl &&
           a.mode == b.mode && a.ask_mode_after == b.ask_mode_after && a.notes == b.notes && a.failure == b.failure;
}

// Renders a plan for the failure message. The mode is octal, so 0640 prints as 640. The hints
// print as xflags, extent size, copy-on-write extent size and project, which is their order in
// `StorageHints`.
std::string described(const CarryPlan& plan) {
    std::string text = "flag steps:";
    for (unsigned step : plan.flag_steps) text += " " + std::to_string(step);
    if (plan.hints) {
        text += "; hints " + std::to_string(plan.hints->xflags) + " " + std::to_string(plan.hints->extent_size) + " " +
                std::to_string(plan.hints->cow_extent_size) + " project " + std::to_string(plan.hints->project) +
                (plan.hints_move_project ? " (moves it)" : "");
    }
    if (plan.drop_inherited_acl) text += "; drops the inherited ACL";
    text += "; attributes:";
    for (const std::string& name : plan.attributes) text += " " + name;
    if (plan.acl) text += "; an ACL of " + std::to_string(plan.acl->size()) + " bytes";
    std::ostringstream mode;
    mode << std::oct << plan.mode;
    text += "; mode " + mode.str() + (plan.ask_mode_after ? " (asked after)" : "");
    for (const std::string& note : plan.notes) text += "; note: " + note;
    if (plan.failure) text += "; fails: " + *plan.failure;
    return text;
}

// `fact` changes the baseline facts and `moves` turns `plain_plan()` into the expected plan. A
// `moves` that does nothing says the plan stays plain.
struct Row {
    const char* why;
    std::function<void(Facts&)> fact;
    std::function<void(CarryPlan&)> moves;
};

TEST(CarryPlan, EachFactMovesItsOwnPartOfThePlan) {
    // user::rw- user:65534:r-- group::r-- mask::r-- other::---
    const std::string page_acl = acl({{1, 6, any_id}, {2, 4, 65534}, {4, 4, any_id}, {16, 4, any_id}, {32, 0, any_id}});
    // Each row states the one change and its effect on the plan.
    const Row rows[] = {
        {"nothing", [](Facts&) {}, [](CarryPlan&) {}},
        // Inode flags.
        {"the page's flags, on a new file without any", [](Facts& f) { f.page.flags = flag::no_dump | flag::no_atime; },
         [](CarryPlan& p) { p.flag_steps = {flag::no_dump | flag::no_atime}; }},
        {"the folder's flags, which the page lacks, go",
         [](Facts& f) {
             // The folder handed `no_cow` to a new file whose page has no flags, so the single
             // step 0 clears it.
             f.folder.passes_flags = true;
             f.file.flags = flag::no_cow;
         },
         [](CarryPlan& p) { p.flag_steps = {0}; }},
        {"a new file whose flags could not be asked is taken to have none",
         [](Facts& f) {
             // A new file whose flags are unknown is treated as having 0, so the page's compressed
             // flag is set in one step.
             f.page.flags = flag::compressed;
             f.file.flags = std::nullopt;
         },
         [](CarryPlan& p) { p.flag_steps = {flag::compressed}; }},
        {"flags that are not the page's to give are not given", [](Facts& f) { f.page.flags = flag::immutable; },
         [](CarryPlan&) {}},
        {"a file system without flags", [](Facts& f) { f.page.flags = std::nullopt; }, [](CarryPlan&) {}},
        // Project and allocation hints.
        {"the page's project moves the new file's",
         [](Facts& f) { f.page.hints->project = 7; },
         [](CarryPlan& p) {
             // The fields are xflags, extent size, copy-on-write extent size and project. Project
             // 7 differs from the new file's 0, so the plan moves the project; in the next row the
             // project stays 0 and is not moved.
             p.hints = StorageHints{0, 0, 0, 7};
             p.hints_move_project = true;
         }},
        {"the page's extent size hint leaves the project alone",
         [](Facts& f) { f.page.hints = StorageHints{xflag::extent_size, mib, 0, 0}; },
         [](CarryPlan& p) { p.hints = StorageHints{xflag::extent_size, mib, 0, 0}; }},
        {"a folder that gives its files its project keeps it, and says so",
         [](Facts& f) {
             // The new file already has the folder's project 42, so the plan sets no hints and
             // only adds the note.
             f.page.hints->project = 7;
             f.folder.passes_project = true;
             f.folder.forced_project = 42;
             f.file.hints = StorageHints{0, 0, 0, 42};
         },
         [](CarryPlan& p) {
             p.notes = {"its project ID 7 could not be kept: the folder gives its files project ID 42"};
         }},
        {"a folder that could not be asked shows its project on the new file",
         [](Facts& f) {
             // `forced_project` is left unset, so the project 42 is read from the new file's
             // hints, which yields the same note.
             f.page.hints->project = 7;
             f.folder.passes_project = true;
             f.file.hints = StorageHints{0, 0, 0, 42};
         },
         [](CarryPlan& p) {
             p.notes = {"its project ID 7 could not be kept: the folder gives its files project ID 42"};
         }},
        {"a new file whose hints could not be asked keeps them",
         [](Facts& f) {
             // With the new file's hints unknown, the plan sets none.
             f.page.hints->project = 7;
             f.file.hints = std::nullopt;
         },
         [](CarryPlan&) {}},
        {"a file system without hints",
         [](Facts& f) {
             // Without hints on the page, the plan sets none, even though the folder passes its
             // project.
             f.page.hints = std::nullopt;
             f.folder.passes_project = true;
         },
         [](CarryPlan&) {}},
        // The folder's default ACL.
        {"a folder with a default ACL",
         [](Facts& f) { f.folder.default_acl = true; }, [](CarryPlan& p) { p.drop_inherited_acl = true; }},
        {"a folder that could not be asked",
         [](Facts& f) { f.folder.default_acl = std::nullopt; }, [](CarryPlan& p) { p.drop_inherited_acl = true; }},
        {"a folder of someone who could give it one at any moment",
         [](Facts& f) { f.folder.owner = 999; }, [](CarryPlan& p) { p.drop_inherited_acl = true; }},
        // Extended attributes and the ACL.
        {"the page's attributes, but neither its ACLs nor the kernel's measures",
         [](Facts& f) {
             // Only `user.a` and `trusted.b` are carried; `security.ima`, `security.evm` and the
             // default ACL are not.
             f.page.attributes = {"user.a", "security.ima", "trusted.b", "system.posix_acl_default", "security.evm"};
         },
         [](CarryPlan& p) { p.attributes = {"user.a", "trusted.b"}; }},
        {"the page's ACL, kept as it is, shows in the mode",
         [&](Facts& f) {
             // The access ACL goes into `acl`, not into `attributes`. The mode follows it:
             // user::rw- gives 6, the mask r-- gives the group bits 4, and other::--- gives 0,
             // hence 0640.
             f.page.attributes = {"system.posix_acl_access"};
             f.page.acl = page_acl;
         },
         [&](CarryPlan& p) {
             p.acl = page_acl;
             p.mode = 0640;
         }},
        {"an ACL that this tool does not know fails the page",
         [](Facts& f) { f.page.acl = std::string("\x02\0\0\0", 4); },
         [](CarryPlan& p) {
             // An ACL the tool does not know fails the page and leaves the mode at 0.
             p.mode = 0;
             p.failure = "cannot keep the ACL: the page's ACL is not one this tool knows";
         }},
        // Owner, group and mode.
        {"set-group-ID is asked again once set", [](Facts& f) { f.page.mode = 02755; },
         [](CarryPlan& p) {
             // Set-group-ID is kept in the mode, and the mode is asked again after it is set.
             p.mode = 02755;
             p.ask_mode_after = true;
         }},
        {"a group that could not be kept gets what others had", [](Facts& f) {
             // The new file got group 100 instead of 5678. Starting from 02674, the group bits 7
             // become the others' 4 and set-group-ID is cleared, giving 0644.
             f.page.mode = 02674;
             f.file.group = 100;
         },
         [](CarryPlan& p) { p.mode = 0644; }},
        {"an owner that could not be kept: the runner's rights",
         [](Facts& f) {
             // The new file's owner is 1000, not the page's, so the owner bits become the runner's
             // rights 4, and 0644 becomes 0444.
             f.file.owner = 1000;
             f.page.runner_rights = 4;
         },
         [](CarryPlan& p) { p.mode = 0444; }},
        {"the page's owner, among a named group now, gains nothing through it",
         [&](Facts& f) {
             // The page's ACL is user::r--, group::r--, group 2001 rw- (tag 8), mask rw- and
             // other::---. The new file is owned by 1000:1000, and the runner's rights are 6.
             f.page.attributes = {"system.posix_acl_access"};
             f.page.acl = acl({{1, 4, any_id}, {4, 4, any_id}, {8, 6, 2001}, {16, 6, any_id}, {32, 0, any_id}});
             f.file.owner = 1000;
             f.file.group = 1000;
             f.page.runner_rights = 6;
         },
         [](CarryPlan& p) {
             // The expected ACL has user:: set to the runner's 6, group:: at 0, group 2001 kept
             // and the mask at r--. The mode is 0640, from user 6, mask 4 and other 0.
             p.acl = acl({{1, 6, any_id}, {4, 0, any_id}, {8, 6, 2001}, {16, 4, any_id}, {32, 0, any_id}});
             p.mode = 0640;
         }},
    };
    // Each row starts from a fresh `plain()` and `plain_plan()`, so no row's change reaches the
    // next.
    for (const Row& row : rows) {
        Facts facts = plain();
        row.fact(facts);
        CarryPlan expected = plain_plan();
        row.moves(expected);
        CarryPlan plan = pagefix::plan_carry(facts.page, facts.folder, facts.file);
        // On a mismatch, both plans are printed for the row.
        EXPECT_TRUE(same(plan, expected)) << row.why << "\n  got:      " << described(plan)
                                          << "\n  expected: " << described(expected);
    }
}

// Each question costs a call; a plain page asks none of them.
TEST(CarryPlan, AsksOnlyWhatThePageMayCarry) {
    // Each row checks which of the three questions `carry_questions` asks for one changed fact.
    struct Case {
        const char* why;
        std::function<void(Facts&)> fact;
        // The expected answers, in field order: the new file's flags, its hints, and the runner's
        // rights.
        CarryQuestions asked;  // the new file's flags, its hints, the runner's rights
    } cases[] = {
        {"a plain page", [](Facts&) {}, {false, false, false}},
        {"a page with flags to give", [](Facts& f) { f.page.flags = flag::no_dump; }, {true, false, false}},
        {"a page with flags it may not give", [](Facts& f) { f.page.flags = flag::immutable; }, {false, false, false}},
        {"a folder that may give flags", [](Facts& f) { f.folder.passes_flags = true; }, {true, false, false}},
        {"a file system without flags",
         [](Facts& f) {
             // Flags unknown on the page drop the flags question, even though the folder passes
             // flags.
             f.page.flags = std::nullopt;
             f.folder.passes_flags = true;
         },
         {false, false, false}},
        {"a page with a project", [](Facts& f) { f.page.hints->project = 7; }, {false, true, false}},
        {"a page with an allocation hint", [](Facts& f) { f.page.hints->xflags = xflag::no_defrag; },
         {false, true, false}},
        {"a page with a flag of the file system's own", [](Facts& f) { f.page.hints->xflags = 0x80000000; },
         {false, false, false}},
        {"a folder that may give a project", [](Facts& f) { f.folder.passes_project = true; }, {false, true, false}},
        {"a file system without hints",
         [](Facts& f) {
             // Hints unknown on the page drop the hints question, even though the folder passes
             // its project.
             f.page.hints = std::nullopt;
             f.folder.passes_project = true;
         },
         {false, false, false}},
        {"an owner that could not be kept", [](Facts& f) { f.file.owner = 1000; }, {false, false, true}},
        {"only a group that could not be kept", [](Facts& f) { f.file.group = 1000; }, {false, false, false}},
    };
    // Each case starts from `plain()` again.
    for (const Case& c : cases) {
        Facts facts = plain();
        c.fact(facts);
        CarryQuestions asked = pagefix::carry_questions(facts.page, facts.folder, facts.file);
        EXPECT_EQ(asked.new_file_flags, c.asked.new_file_flags) << c.why;
        EXPECT_EQ(asked.new_file_hints, c.asked.new_file_hints) << c.why;
        EXPECT_EQ(asked.runner_rights, c.asked.runner_rights) << c.why;
    }
}

// On Windows the page's attributes are kept, compression where it can be (a
// warning otherwise), encryption always (or the page fails).
TEST(WindowsCarryPlan, KeepsCompressionWhereItCanAndEncryptionAlways) {
    namespace a = pagefix::win_attribute;
    // The failure expected when an encrypted page's new file is not encrypted.
    const std::string not_encrypted = "cannot keep the encryption: the new file could not be encrypted";
    // `page` and `new_file` are attribute masks, and `compress`, `attributes` and `failure` are
    // the expected plan.
    struct Case {
        const char* why;
        unsigned page, new_file;
        bool compress;
        unsigned attributes;
        std::optional<std::string> failure;
    } cases[] = {
        {"a plain page", 0, a::hidden, false, a::archive, std::nullopt},
        {"a hidden system page", a::hidden | a::system, a::hidden, false, a::hidden | a::system | a::archive,
         std::nullopt},
        {"a compressed page in a plain folder", a::compressed, a::hidden, true, a::archive, std::nullopt},
        {"a compressed page in a compressed folder", a::compressed, a::hidden | a::compressed, false, a::archive,
         std::nullopt},
        {"a plain page in a compressed folder", 0, a::hidden | a::compressed, false, a::archive, std::nullopt},
        {"an encrypted page, whose new file is too", a::encrypted, a::hidden | a::encrypted, false, a::archive,
         std::nullopt},
        {"an encrypted page, whose new file is not", a::encrypted, a::hidden, false, a::archive, not_encrypted},
    };
    // `compress` is true only for a compressed page whose new file is not compressed yet.
    // `attributes` keeps the page's hidden and system bits and adds archive; the new file's own
    // hidden bit is not carried. Encryption never appears in `attributes`; its absence on the new
    // file is a failure instead.
    for (const Case& c : cases) {
        pagefix::WindowsCarryPlan plan = pagefix::plan_windows_carry(c.page, c.new_file);
        EXPECT_EQ(plan.compress, c.compress) << c.why;
        EXPECT_EQ(plan.attributes, c.attributes) << c.why;
        EXPECT_EQ(plan.failure, c.failure) << c.why;
    }
    // The system's message is put in parentheses inside the note.
    EXPECT_EQ(pagefix::dropped_compression_note("The request is not supported."),
              "its compression could not be kept (The request is not supported.); stored uncompressed");
}

}  // namespace
