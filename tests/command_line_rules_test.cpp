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

const NameAnswer folder{NameAnswer::folder, {}};
const NameAnswer denied{NameAnswer::unknown, "Permission denied"};

std::string action_name(Action action) {
    switch (action) {
        case Action::run: return "run";
        case Action::help: return "help";
        case Action::version: return "version";
        case Action::usage_error: return "usage error";
        case Action::cannot_enter: return "cannot enter";
    }
    return "?";
}

// The line read with these answers (any other argument is no folder), and
// the arguments that were asked about.
CommandLine read(const std::vector<std::string>& args, Platform platform,
                 const std::map<std::string, NameAnswer>& answers, std::vector<std::string>* asked = nullptr) {
    return pagefix::read_command_line(args, platform, [&](std::size_t i) {
        if (asked != nullptr) asked->push_back(args[i]);
        auto it = answers.find(args[i]);
        return it == answers.end() ? NameAnswer{} : it->second;
    });
}

TEST(CommandLine, TellsEachArgumentsPart) {
    constexpr Platform posix = Platform::posix, windows = Platform::windows;
    constexpr int none = -1;
    struct Case {
        const char* why;
        Platform platform;
        std::vector<std::string> args;
        std::map<std::string, NameAnswer> answers;
        Action action;
        int folder;
        std::vector<std::size_t> ignored;
        std::string message;
        std::vector<std::string> asked;
    } cases[] = {
        {"no argument: the current folder", posix, {}, {}, Action::run, none, {}, "", {}},
        {"help wins, and nothing is asked", posix, {"site", "--help"}, {{"site", folder}}, Action::help, none, {}, "", {}},
        {"-h is help even where a folder has that name", posix, {"-h"}, {{"-h", folder}}, Action::help, none, {}, "", {}},
        {"the first of help and version wins", posix, {"--version", "-h"}, {}, Action::version, none, {}, "", {}},
        {"the first of help and version wins", windows, {"/?", "--version"}, {}, Action::help, none, {}, "", {}},
        {"-? is help on Windows", windows, {"-?"}, {}, Action::help, none, {}, "", {}},
        {"/? is an ordinary argument on POSIX", posix, {"/?"}, {}, Action::run, none, {0}, "", {"/?"}},
        {"-? is an ordinary argument on POSIX", posix, {"-?"}, {}, Action::run, none, {0}, "", {"-?"}},
        {"switches are exact", windows, {"-H", "/h", "--Help", "-version"}, {}, Action::run, none, {0, 1, 2, 3}, "",
         {"-H", "/h", "--Help", "-version"}},
        {"one folder is the folder to work in", windows, {"C:\\sit\xc3\xa9"}, {{"C:\\sit\xc3\xa9", folder}},
         Action::run, 0, {}, "", {"C:\\sit\xc3\xa9"}},
        {"the rest around a folder are ignored", posix, {"b.htm", "site", "-x"}, {{"site", folder}}, Action::run, 1,
         {0, 2}, "", {"b.htm", "site", "-x"}},
        {"two folders are a usage error", posix, {"a", "x", "b"}, {{"a", folder}, {"b", folder}}, Action::usage_error,
         none, {1}, "more than one folder given (usage: pagefix [FOLDER]): a b", {"a", "x", "b"}},
        {"a name the system cannot tell about counts as a folder", posix, {"a", "locked/x"},
         {{"a", folder}, {"locked/x", denied}}, Action::usage_error, none, {},
         "more than one folder given (usage: pagefix [FOLDER]): a locked/x", {"a", "locked/x"}},
        {"a name the system cannot tell about is never ignored", posix, {"-x", "locked/x"}, {{"locked/x", denied}},
         Action::cannot_enter, 1, {0}, "cannot enter the folder: Permission denied", {"-x", "locked/x"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> asked;
        CommandLine line = read(c.args, c.platform, c.answers, &asked);
        SCOPED_TRACE(c.why);
        EXPECT_EQ(action_name(line.action), action_name(c.action));
        EXPECT_EQ(line.folder ? static_cast<int>(*line.folder) : none, c.folder);
        if (c.action == Action::run || c.action == Action::cannot_enter) {
            EXPECT_EQ(line.ignored, c.ignored);
        }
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
        EXPECT_EQ(help.rfind("Usage: pagefix [FOLDER]\n", 0), 0u);
        ASSERT_EQ(help.back(), '\n');
        EXPECT_EQ(help.find('\r'), std::string::npos) << "line ends are the platform's business";
        std::istringstream lines(help);
        std::set<std::string> named;  // "  -h, --help  show ..." names -h and --help
        for (std::string line; std::getline(lines, line);) {
            EXPECT_LT(line.size(), 80u) << line;
            if (line.rfind("  -", 0) != 0 && line.rfind("  /", 0) != 0) continue;
            std::string list = line.substr(2, line.find("  ", 2) - 2) + ", ";
            for (std::size_t at = 0, comma; (comma = list.find(", ", at)) != std::string::npos; at = comma + 2) {
                named.insert(list.substr(at, comma - at));
            }
        }
        for (std::string flag : {"-h", "--help", "-?", "/?", "--version"}) {
            bool taken = read({flag}, platform, {}).action != Action::run;
            EXPECT_EQ(named.count(flag) != 0, taken) << flag;
        }
    }
}

}  // namespace
