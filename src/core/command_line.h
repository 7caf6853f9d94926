// What the command line asks for: help, the version, a run in the current
// folder or in one that is named, or nothing but a usage error. Deciding it
// needs to know which arguments name folders; the system is asked that, and
// only for arguments that are not switches.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pagefix {

// The help switches differ: `/?` and `-?` are what a Windows user tries
// first, while on a POSIX shell `/?` is a pattern that may name a file.
enum class Platform { posix, windows };

#ifdef _WIN32
inline constexpr Platform this_platform = Platform::windows;
#else
inline constexpr Platform this_platform = Platform::posix;
#endif

// What the system says of an argument taken as a name, following links.
struct NameAnswer {
    enum Kind {
        folder,
        not_a_folder,  // nothing by that name, or something other than a folder
        unknown,       // the system could not tell (say, a folder on the way may not be searched)
    };
    Kind kind = not_a_folder;
    std::string reason;  // for `unknown`: why not
};

struct CommandLine {
    enum class Action {
        run,           // in `folder` when one is named, else in the current folder
        help,          // show the help, change nothing
        version,       // show the version, change nothing
        usage_error,   // more than one folder: say `message`, change nothing
        cannot_enter,  // the one folder named cannot be entered: say `message`, change nothing
    };
    Action action = Action::run;
    std::optional<std::size_t> folder;  // the argument that names the folder to work in
    std::vector<std::size_t> ignored;   // arguments that are neither a folder nor a switch
    std::string message;                // for a usage error or a folder that cannot be entered
};

// Reads the arguments (without the program's name), as typed (UTF-8 on
// Windows). A help or version switch anywhere wins, whichever comes first,
// and nothing is asked then. Every other argument is asked about with
// `ask(index)`: one folder is the folder to work in; an argument the system
// could not tell about counts as a folder that cannot be entered, never as
// one to ignore, so that the run cannot fall back to the current folder
// when the caller meant another; more than one such argument is a usage
// error. The rest are ignored, as they always were.
CommandLine read_command_line(const std::vector<std::string>& args, Platform platform,
                              const std::function<NameAnswer(std::size_t)>& ask);

// The reason given for a folder that cannot be entered, after its name.
std::string cannot_enter(std::string_view why);

// The warning for ignored arguments (after "pagefix: "); `folder` is the
// folder named on the command line, or empty.
std::string ignored_warning(const std::vector<std::string>& ignored, std::string_view folder);

// The help text, lines ending in '\n'.
std::string help_text(Platform platform);

}  // namespace pagefix
