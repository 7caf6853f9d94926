// Trying again a step that another program refuses for a moment, as while
// a virus scanner or an indexer holds the file. Which refusals pass and how
// long to wait between tries are the core's (waiting_rules).
#pragma once

#include <windows.h>

#include "error_kind.h"
#include "waiting_rules.h"

namespace pagefix {

// What a Windows error means to the rules.
inline ErrorKind error_kind(DWORD error) {
    switch (error) {
        case ERROR_SHARING_VIOLATION: return ErrorKind::in_use;
        case ERROR_LOCK_VIOLATION: return ErrorKind::locked;
        case ERROR_ACCESS_DENIED: return ErrorKind::access_denied;
        default: return ErrorKind::other;
    }
}

// Short-lived refusals of a replacement, and of an open for writing or to
// hold the page.
inline bool replacement_refusal(DWORD error) { return short_lived(error_kind(error), RetriedStep::replace); }

inline bool sharing_refusal(DWORD error) { return short_lived(error_kind(error), RetriedStep::open); }

// Runs `step` (which returns 0 or an error) until it works, fails for good,
// or has been refused for about a second.
template <class Step>
DWORD with_retries(Step step, bool (*short_lived)(DWORD)) {
    DWORD error = 0;
    for (int attempt = 0; attempt < retry_attempts; ++attempt) {
        if (attempt > 0) Sleep(retry_delay_ms(attempt));
        error = step();
        if (error == 0 || !short_lived(error)) break;
    }
    return error;
}

}  // namespace pagefix
