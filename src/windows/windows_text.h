// Text conversions that the Windows side needs: names and system messages
// are UTF-16 there, while the tool's own lines are UTF-8.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace pagefix {

std::string to_utf8(std::wstring_view text);
std::wstring to_wide(std::string_view text);

// The system's text for an error code, without its closing period.
std::string system_message(DWORD code);

// "step: the system's text", the reason of a failed step.
std::string step_failed(std::string_view step, DWORD code);

}  // namespace pagefix
