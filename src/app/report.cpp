/*
 * Builds the tool's message lines from a name and reason or note, and sends each, prefixed with
 * "pagefix: ", to standard error through the given console.
 */
#include "report.h"

namespace pagefix {

void report(Console& console, std::string_view message) {
    std::string line = "pagefix: ";
    line += message;
    console.line(Stream::err, line);
}

void report(Console& console, std::string_view name, std::string_view reason) {
    std::string message(name);
    message += ": ";
    message += reason;
    // Going through the one-message report adds the prefix once, giving "pagefix: NAME: reason".
    report(console, message);
}

void warn(Console& console, std::string_view name, std::string_view note) {
    std::string message = "warning: ";
    message += name;
    message += ": ";
    message += note;
    report(console, message);
}

}  // namespace pagefix
