#include "command_line.h"

namespace pagefix {
namespace {

bool is_help(std::string_view arg, Platform platform) {
    if (arg == "-h" || arg == "--help") return true;
    return platform == Platform::windows && (arg == "/?" || arg == "-?");
}

// Names as typed, one space between.
std::string joined(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : " ") + name;
    return list;
}

}  // namespace

CommandLine read_command_line(const std::vector<std::string>& args, Platform platform,
                              const std::function<NameAnswer(std::size_t)>& ask) {
    CommandLine line;
    for (const std::string& arg : args) {
        if (is_help(arg, platform)) {
            line.action = CommandLine::Action::help;
            return line;
        }
        if (arg == "--version") {
            line.action = CommandLine::Action::version;
            return line;
        }
    }
    std::vector<std::string> folders;
    for (std::size_t i = 0; i < args.size(); ++i) {
        NameAnswer answer = ask(i);
        if (answer.kind == NameAnswer::not_a_folder) {
            line.ignored.push_back(i);
            continue;
        }
        folders.push_back(args[i]);
        line.folder = i;
        if (answer.kind == NameAnswer::unknown) {
            line.action = CommandLine::Action::cannot_enter;
            line.message = cannot_enter(answer.reason);
        }
    }
    if (folders.size() > 1) {
        line.action = CommandLine::Action::usage_error;
        line.folder.reset();
        line.message = "more than one folder given (usage: pagefix [FOLDER]): " + joined(folders);
    }
    return line;
}

std::string cannot_enter(std::string_view why) { return "cannot enter the folder: " + std::string(why); }

std::string ignored_warning(const std::vector<std::string>& ignored, std::string_view folder) {
    std::string where = folder.empty() ? "the current folder" : "the folder " + std::string(folder);
    return "warning: arguments are ignored (pagefix works on " + where + "): " + joined(ignored);
}

std::string help_text(Platform platform) {
    std::string switches = platform == Platform::windows
                               ? "  -h, --help, -?, /?  show this text and change nothing\n"
                                 "  --version           show the version and change nothing\n"
                               : "  -h, --help  show this text and change nothing\n"
                                 "  --version   show the version and change nothing\n";
    return "Usage: pagefix [FOLDER]\n"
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
           "Other arguments that name no folder are ignored, with a warning.\n"
           "\n"
           "Exit status: 0 when every page was rewritten, 1 when any failed or the\n"
           "folder cannot be entered, 2 when more than one folder is given.\n";
}

}  // namespace pagefix
