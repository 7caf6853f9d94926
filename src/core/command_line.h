// What the command line asks for: help, the version, a run in the current
// folder or in one that is named, or nothing but a usage error. Deciding it
// needs to know which arguments name folders; the system is asked that, and
// only for arguments that are not options.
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
        nothing_there,  // nothing by that name, or a name on the way is not a folder
        not_a_folder,   // something is there, and it is not a folder
        unknown,        // the system could not tell (say, a folder on the way may not be searched)
    };
    Kind kind = nothing_there;
    std::string reason;  // for `unknown`: why not
};

struct CommandLine {
    enum class Action {
        run,           // in `folder` when one is named, else in the current folder
        help,          // show the help, change nothing
        version,       // show the version, change nothing
        usage_error,   // say `message`, then `try_help`, and change nothing
        cannot_enter,  // the one folder named cannot be entered: say `message`, change nothing
    };
    Action action = Action::run;
    std::optional<std::size_t> folder;  // the argument that names the folder to work in
    std::string message;                // for a usage error or a folder that cannot be entered
};

// Reads the arguments (without the program's name), as typed (UTF-8 on
// Windows). A help or version switch before `--` wins wherever it stands,
// whichever comes first, and nothing is asked then. Every other argument
// must be the first `--` or name a folder that exists: any other option, an
// empty argument, a name that leads nowhere or to something other than a
// folder, and a second folder are usage errors; the first of them, in the
// order of the arguments, is the one said. An argument is never ignored: a
// mistyped or misread folder must not become a run somewhere else. Each name
// is asked about with `ask(index)`; one the system could not tell about
// counts as a folder, which then cannot be entered.
CommandLine read_command_line(const std::vector<std::string>& args, Platform platform,
                              const std::function<NameAnswer(std::size_t)>& ask);

// The reason given for a folder that cannot be entered, after its name.
std::string cannot_enter(std::string_view why);

// The line on standard error after a usage error.
inline constexpr std::string_view try_help = "Try 'pagefix --help'.";

// The help text, lines ending in '\n'.
std::string help_text(Platform platform);

}  // namespace pagefix
