// What a terminal is shown of a line that may hold any bytes: a page's
// name, or a system's message about it.
#pragma once

#include <string>
#include <string_view>

namespace pagefix {

// A line as a terminal should show it: control characters, which could
// forge lines, drive the terminal or reorder what it shows (the C0 and C1
// controls, DEL, and the bidirectional controls), become escapes, as `ls`
// shows such names; so do bytes that are not UTF-8. Everything else passes
// as it is, backslashes included: they are a Windows path's separators.
std::string escaped_for_terminal(std::string_view line);

}  // namespace pagefix
