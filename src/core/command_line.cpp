/*
 * Turns the arguments into one CommandLine in two passes. A first scan, up to the first `--`,
 * settles help or version before any name is asked about. A second pass sorts each remaining
 * argument and asks the system through `ask` only about arguments that are neither options nor
 * empty. Only the first usage error in argument order is kept, and a second folder counts as an
 * error at its own place. The action then follows from that error and from the answer for the one
 * folder; help_text and cannot_enter give the words shown.
 */
#include "command_line.h"

namespace pagefix {
namespace {

// The two dash forms count everywhere, but `/?` and `-?` count only on Windows, so on POSIX `-?`
// falls to is_option and is an unknown option.
bool is_help(std::string_view arg, Platform platform) {
    if (arg == "-h" || arg == "--help") return true;
    return platform == Platform::windows && (arg == "/?" || arg == "-?");
}

// What is typed as an option: a dash and more. On Windows also a slash and
// a word with no further separator (`/h`, `/help`), which a Windows user
// types for an option; a folder at the drive's root is still `\help`.
bool is_option(std::string_view arg, Platform platform) {
    // A lone `-` is not an option here, so it is asked about as a name.
    if (arg.size() > 1 && arg[0] == '-') return true;
    return platform == Platform::windows && arg.size() > 1 && arg[0] == '/' &&
           arg.find_first_of("/\\", 1) == std::string_view::npos;
}

// Names as typed, one space between.
std::string joined(const std::vector<std::string>& names) {
    std::string list;
    // No leading space is added: {"a", "b"} gives "a b".
    for (const std::string& name : names) list += (list.empty() ? "" : " ") + name;
    return list;
}

}  // namespace

CommandLine read_command_line(const std::vector<std::string>& args, Platform platform,
                              const std::function<NameAnswer(std::size_t)>& ask) {
    CommandLine line;
    for (const std::string& arg : args) {
        // Switches after the first `--` are names, so this scan stops there; help or version
        // returns before `ask` is ever called.
        if (arg == "--") break;
        if (is_help(arg, platform)) {
            line.action = CommandLine::Action::help;
            return line;
        }
        if (arg == "--version") {
            line.action = CommandLine::Action::version;
            return line;
        }
    }
    std::string usage;      // the first usage error in the order of the arguments
    bool too_many = false;  // which is a second folder, said once all are known
    std::vector<std::string> folders;
    NameAnswer named;  // what the system said of the one folder
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string error;
        // Only the first `--` ends the options; a later one is taken as a name and asked about.
        if (!options_ended && arg == "--") {
            options_ended = true;
            continue;
        }
        if (!options_ended && is_option(arg, platform)) {
            error = "unknown option " + arg;
        } else if (arg.empty()) {
            error = "an empty argument names no folder";
        } else {
            // Asking goes on after an error is found, and folders found after the second one still
            // join the list that the too-many message shows.
            NameAnswer answer = ask(i);
            if (answer.kind == NameAnswer::nothing_there) {
                error = arg + ": no such folder";
            } else if (answer.kind == NameAnswer::not_a_folder) {
                error = arg + ": not a folder; pagefix rewrites every page of a folder";
            } else {
                // A name the system could not tell about is taken for the
                // folder meant, so that it is never passed over.
                folders.push_back(arg);
                // This is set only when no earlier error exists, so {"a", "-x", "b"} reports the
                // unknown option while {"a", "b", "-x"} reports the two folders.
                if (folders.size() == 2 && usage.empty()) too_many = true;
                // This holds the index of the last folder accepted; when no error follows, it is
                // the only one.
                line.folder = i;
                named = std::move(answer);
            }
        }
        // Once too_many is set, no later error is kept, because the second folder came first.
        if (!error.empty() && usage.empty() && !too_many) usage = std::move(error);
    }
    // Any error drops the folder, so a usage error never leads to a run.
    if (too_many || !usage.empty()) {
        line.action = CommandLine::Action::usage_error;
        line.folder.reset();
        line.message = too_many ? "more than one folder given (usage: pagefix [FOLDER]): " + joined(folders) : usage;
    } else if (line.folder && named.kind == NameAnswer::unknown) {
        line.action = CommandLine::Action::cannot_enter;
        line.message = cannot_enter(named.reason);
    }
    return line;
}

// For example, a reason of "x" gives "cannot enter the folder: x".
std::string cannot_enter(std::string_view why) { return "cannot enter the folder: " + std::string(why); }

std::string help_text(Platform platform) {
    std::string switches = platform == Platform::windows
                               ? "  -h, --help, -?, /?  show this text and change nothing\n"
                                 "  --version           show the version and change nothing\n"
                                 "  --                  end the options: a later argument is a folder\n"
                               : "  -h, --help  show this text and change nothing\n"
                                 "  --version   show the version and change nothing\n"
                                 "  --          end the options: a later argument is a folder\n";
    // Only Windows gets this paragraph, since only there is a slash word read as an option.
    std::string slash = platform == Platform::windows
                            ? "An argument such as /x is an option too: name the folder at the drive's\n"
                              "root \\x, or give /x after --.\n"
                            : "";
    return "Usage: pagefix [--] [FOLDER]\n"
           "\n"
           "Rewrites in place every *.htm page of FOLDER, or of the current folder\n"
           "when none is given (subfolders are not entered):\n"
           "  \"ILBRK\" becomes \"<br> \", \"GTSS\" becomes \">   \", \"LTSS\" becomes \"   <\",\n"
           "  and a style sheet (Verdana 10pt for body and table cells, bold links)\n"
           "  goes in after the first \"</title></head>\" or, failing that,\n"
           "  \"</TITLE></HEAD>\".\n"
           "A page is replaced only once its new content is safely written, and it\n"
           "keeps its owner, rights and attributes; a page that cannot be handled is\n"
           "reported and left as it was.\n"
           "\n" +
           switches +
           "FOLDER must be a folder that exists. A name that leads nowhere or to a\n"
           "file, an empty argument, an unknown option or a second folder is a usage\n"
           "error, and nothing is touched.\n" +
           slash +
           "\n"
           "Exit status: 0 when every page was rewritten, 1 when any failed or the\n"
           "folder cannot be entered, 2 for a usage error.\n";
}

}  // namespace pagefix
