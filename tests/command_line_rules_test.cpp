// What the command line asks for, on a table: the system's answers about
// each argument are given, and which arguments were asked is checked too.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "command_line.h"

namespace {

using pagefix::CommandLine;
using pagefix::NameAnswer;
using pagefix::Platform;
using Action = CommandLine::Action;

// Answers the system may give about an argument: `folder` names an existing folder, and `denied`
// is a kind the system cannot tell, carrying its reason, which the cases below treat as a folder
// that then cannot be entered.
const NameAnswer folder{NameAnswer::folder, {}};
const NameAnswer denied{NameAnswer::unknown, "Permission denied"};

// Gives each action a name so that a failed EXPECT_EQ prints words rather than an enumerator's
// number.
std::string action_name(Action action) {
    switch (action) {
        case Action::run: return "run";
        case Action::help: return "help";
        case Action::version: return "version";
        case Action::usage_error: return "usage error";
        case Action::cannot_enter: return "cannot enter";
    }
    // Reached only for a value outside the five enumerators handled above.
    return "?";
}

// The line read with these answers (any other argument leads nowhere), and
// the arguments that were asked about.
CommandLine read(const std::vector<std::string>& args, Platform platform,
                 const std::map<std::string, NameAnswer>& answers, std::vector<std::string>* asked = nullptr) {
    // The callback is given an argument's index; it records that argument in `asked` and answers
    // from the map, and any argument missing there gets a default NameAnswer, which the cases show
    // is read as no such folder (e.g. "sitee" gives "sitee: no such folder").
    return pagefix::read_command_line(args, platform, [&](std::size_t i) {
        if (asked != nullptr) asked->push_back(args[i]);
        auto it = answers.find(args[i]);
        return it == answers.end() ? NameAnswer{} : it->second;
    });
}

// Each case fixes the platform, the arguments and the system's answers, then checks the action,
// the folder's index, the message and which arguments were asked about, in order.
TEST(CommandLine, TellsEachArgumentsPart) {
    constexpr Platform posix = Platform::posix, windows = Platform::windows;
    // Stands for "no folder chosen", since a real index into the arguments is never negative.
    constexpr int none = -1;
    const NameAnswer file{NameAnswer::not_a_folder, {}};
    // Every folder given follows this text, split by spaces; with "a b x c" the second folder b
    // comes before the unknown x, so that offence is said first and lists a, b and c, while x goes
    // unnamed.
    const std::string two = "more than one folder given (usage: pagefix [FOLDER]): ";
    struct Case {
        const char* why;
        Platform platform;
        std::vector<std::string> args;
        std::map<std::string, NameAnswer> answers;
        Action action;
        // The index in `args` of the folder to work in, or `none`; after "--" it is 1, since "--"
        // itself is index 0.
        int folder;
        std::string message;
        // The arguments passed to the callback, in order: options, empty arguments and anything
        // after help or version are never asked about.
        std::vector<std::string> asked;
    } cases[] = {
        {"no argument: the current folder", posix, {}, {}, Action::run, none, "", {}},
        {"help wins, and nothing is asked", posix, {"site", "--help"}, {{"site", folder}}, Action::help, none, "", {}},
        {"help wins over an unknown option", posix, {"--bogus", "-h"}, {}, Action::help, none, "", {}},
        {"-h is help even where a folder has that name", posix, {"-h"}, {{"-h", folder}}, Action::help, none, "", {}},
        {"the first of help and version wins", posix, {"--version", "-h"}, {}, Action::version, none, "", {}},
        {"the first of help and version wins", windows, {"/?", "--version"}, {}, Action::help, none, "", {}},
        {"-? is help on Windows", windows, {"-?"}, {}, Action::help, none, "", {}},
        {"after --, -h is a folder's name", posix, {"--", "-h"}, {{"-h", folder}}, Action::run, 1, "", {"-h"}},
        {"a second -- is a name", posix, {"--", "--"}, {{"--", folder}}, Action::run, 1, "", {"--"}},
        {"- alone is a name", posix, {"-"}, {{"-", folder}}, Action::run, 0, "", {"-"}},
        {"one folder is the folder to work in", windows, {"C:\\sit\xc3\xa9"}, {{"C:\\sit\xc3\xa9", folder}},
         Action::run, 0, "", {"C:\\sit\xc3\xa9"}},
        {"a mistyped folder is no run elsewhere", posix, {"sitee"}, {}, Action::usage_error, none,
         "sitee: no such folder", {"sitee"}},
        {"a file is no folder", posix, {"index.htm"}, {{"index.htm", file}}, Action::usage_error, none,
         "index.htm: not a folder; pagefix rewrites every page of a folder", {"index.htm"}},
        {"an empty argument is never asked about", posix, {""}, {}, Action::usage_error, none,
         "an empty argument names no folder", {}},
        {"nor after --", posix, {"--", ""}, {}, Action::usage_error, none, "an empty argument names no folder", {}},
        {"an unknown option", posix, {"--bogus"}, {}, Action::usage_error, none, "unknown option --bogus", {}},
        {"options are exact", windows, {"-H", "--Help", "-version"}, {}, Action::usage_error, none, "unknown option -H",
         {}},
        {"-? is an option on POSIX too, and not help", posix, {"-?"}, {}, Action::usage_error, none,
         "unknown option -?", {}},
        {"/? is a name on POSIX: a shell may have made it from a pattern", posix, {"/?"}, {}, Action::usage_error, none,
         "/?: no such folder", {"/?"}},
        {"/help is a name on POSIX", posix, {"/help"}, {{"/help", folder}}, Action::run, 0, "", {"/help"}},
        {"/help is an option on Windows", windows, {"/help"}, {{"/help", folder}}, Action::usage_error, none,
         "unknown option /help", {}},
        {"and so is /h", windows, {"/h"}, {}, Action::usage_error, none, "unknown option /h", {}},
        {"a Windows path that begins with a slash is a name", windows, {"/srv/site", "\\help", "/"},
         {{"/srv/site", folder}}, Action::usage_error, none, "\\help: no such folder", {"/srv/site", "\\help", "/"}},
        {"after --, /help is a name on Windows", windows, {"--", "/help"}, {{"/help", folder}}, Action::run, 1, "",
         {"/help"}},
        {"the first offence is said", posix, {"site", "nope", "--bogus"}, {{"site", folder}}, Action::usage_error,
         none, "nope: no such folder", {"site", "nope"}},
        {"the first offence is said", posix, {"--bogus", "nope"}, {}, Action::usage_error, none,
         "unknown option --bogus", {"nope"}},
        {"two folders, every one named", posix, {"a", "b", "x", "c"}, {{"a", folder}, {"b", folder}, {"c", folder}},
         Action::usage_error, none, two + "a b c", {"a", "b", "x", "c"}},
        {"a second folder after another offence", posix, {"a", "x", "b"}, {{"a", folder}, {"b", folder}},
         Action::usage_error, none, "x: no such folder", {"a", "x", "b"}},
        {"a name the system cannot tell about counts as a folder", posix, {"a", "locked/x"},
         {{"a", folder}, {"locked/x", denied}}, Action::usage_error, none, two + "a locked/x", {"a", "locked/x"}},
        {"a name the system cannot tell about cannot be entered", posix, {"locked/x"}, {{"locked/x", denied}},
         Action::cannot_enter, 0, "cannot enter the folder: Permission denied", {"locked/x"}},
        {"a usage error comes before a folder that cannot be entered", posix, {"locked/x", "-x"},
         {{"locked/x", denied}}, Action::usage_error, none, "unknown option -x", {"locked/x"}},
    };
    for (const Case& c : cases) {
        // A fresh list for each case, so that one case's questions never show up in the next one's
        // check.
        std::vector<std::string> asked;
        CommandLine line = read(c.args, c.platform, c.answers, &asked);
        // Labels every failure below with the case's reason, since several cases share a platform
        // and an outcome.
        SCOPED_TRACE(c.why);
        EXPECT_EQ(action_name(line.action), action_name(c.action));
        // An empty optional compares as `none`, so a case that expects no folder and a line that
        // gives none agree.
        EXPECT_EQ(line.folder ? static_cast<int>(*line.folder) : none, c.folder);
        EXPECT_EQ(line.message, c.message);
        EXPECT_EQ(asked, c.asked);
    }
}

// The help names exactly the switches that the command line takes, and
// fits a terminal of 80 columns.
TEST(CommandLine, HelpNamesTheSwitchesThatWork) {
    for (Platform platform : {Platform::posix, Platform::windows}) {
        std::string help = pagefix::help_text(platform);
        SCOPED_TRACE(platform == Platform::windows ? "windows" : "posix");
        // rfind at position 0 checks only the start, so this holds just when the help opens with
        // the usage line.
        EXPECT_EQ(help.rfind("Usage: pagefix [--] [FOLDER]\n", 0), 0u);
        // ASSERT and not EXPECT: the line splitting below relies on the last line ending in a
        // newline.
        ASSERT_EQ(help.back(), '\n');
        EXPECT_EQ(help.find('\r'), std::string::npos) << "line ends are the platform's business";
        std::istringstream lines(help);
        std::set<std::string> named;  // "  -h, --help  show ..." names -h and --help
        for (std::string line; std::getline(lines, line);) {
            EXPECT_LT(line.size(), 80u) << line;
            // Only lines that begin with two spaces and then "-" or "/" list switches; every other
            // line is description.
            if (line.rfind("  -", 0) != 0 && line.rfind("  /", 0) != 0) continue;
            // The list runs from column 2 to the next double space, and the appended ", " lets the
            // loop cut off the last name too: "  -h, --help  show ..." becomes "-h, --help, ",
            // giving "-h" and "--help".
            std::string list = line.substr(2, line.find("  ", 2) - 2) + ", ";
            for (std::size_t at = 0, comma; (comma = list.find(", ", at)) != std::string::npos; at = comma + 2) {
                named.insert(list.substr(at, comma - at));
            }
        }
        // A switch must be named in the help exactly when reading it alone gives help or version
        // on that platform; "/?" on POSIX is a name and "-?" an unknown option, so POSIX help must
        // mention neither.
        for (std::string flag : {"-h", "--help", "-?", "/?", "--version"}) {
            Action action = read({flag}, platform, {}).action;
            bool taken = action == Action::help || action == Action::version;
            EXPECT_EQ(named.count(flag) != 0, taken) << flag;
        }
    }
}

}  // namespace
