#include "report.h"

#include "system.h"

namespace pagefix {

void report(std::string_view message) {
    // Standard output goes first, so that the lines of both streams keep
    // their order when they end up in one file.
    flush_output();
    std::string line = "pagefix: ";
    line += message;
    write_line(Stream::err, line);
}

void report(std::string_view name, std::string_view reason) {
    std::string message(name);
    message += ": ";
    message += reason;
    report(message);
}

void warn(std::string_view name, std::string_view note) {
    std::string message = "warning: ";
    message += name;
    message += ": ";
    message += note;
    report(message);
}

}  // namespace pagefix
