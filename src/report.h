// The tool's one error format and its exit statuses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pagefix {

// The reason a step failed, or nothing when it worked.
using Failure = std::optional<std::string>;

enum ExitStatus : int {
    exit_ok = 0,       // every matched page was rewritten, or there was none
    exit_failure = 1,  // a page, the listing or the final flush failed
};

// "pagefix: NAME: reason" on standard error, behind everything printed so far.
void report(std::string_view name, std::string_view reason);

// "pagefix: message" for what concerns the run rather than one page.
void report(std::string_view message);

}  // namespace pagefix
