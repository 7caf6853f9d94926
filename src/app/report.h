// The tool's one message format and its exit statuses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "console.h"

namespace pagefix {

// The reason a step failed, or nothing when it worked.
using Failure = std::optional<std::string>;

// A value, or the reason there is none.
template <class T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(std::string reason) : reason_(std::move(reason)) {}
    explicit operator bool() const { return value_.has_value(); }
    T& operator*() { return *value_; }
    T* operator->() { return &*value_; }
    const std::string& reason() const { return reason_; }

private:
    std::optional<T> value_;
    std::string reason_;
};

enum ExitStatus : int {
    exit_ok = 0,       // every matched page was rewritten, or there was none
    exit_failure = 1,  // a page, the listing, the folder or the final flush failed
    exit_usage = 2,    // the command line asks for what cannot be done; nothing was touched
};

// "pagefix: NAME: reason" on standard error, after everything printed so far.
void report(Console& console, std::string_view name, std::string_view reason);

// "pagefix: message" for what concerns the run rather than one page.
void report(Console& console, std::string_view message);

// "pagefix: warning: NAME: note": something the user should know that is not
// a failure; the exit status does not change.
void warn(Console& console, std::string_view name, std::string_view note);

// The same, on the process's console.
inline void report(std::string_view name, std::string_view reason) { report(process_console(), name, reason); }
inline void report(std::string_view message) { report(process_console(), message); }
inline void warn(std::string_view name, std::string_view note) { warn(process_console(), name, note); }

}  // namespace pagefix
