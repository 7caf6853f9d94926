// How long the run waits on others: for a refusal that passes, as while a
// virus scanner or an indexer holds a page for a moment, and, when the
// session ends, for the page in hand.
#pragma once

#include "error_kind.h"

namespace pagefix {

// What a step that another program can refuse for a moment does: open a
// page for writing (or hold it), or put a new file in its place.
enum class RetriedStep { open, replace };

// Whether a refusal of `step` is short-lived, and the step worth trying
// again: another program holding the file or a lock on it; for a
// replacement also a denial of access, which is what a page that a scanner
// holds open for deletion answers.
bool short_lived(ErrorKind error, RetriedStep step);

// A refused step is tried this many times in all, the waits growing by
// `retry_step_ms` each time: about a second of waiting.
inline constexpr int retry_attempts = 10;
inline constexpr unsigned retry_step_ms = 20;

// The wait before try number `attempt` (0 for the first, which is not
// waited for).
unsigned retry_delay_ms(int attempt);

// When the session ends (its console closes, its user logs off, the system
// shuts down), the system ends the process `closing_ms` after telling it.
// The page in hand gets `finish_ms` of that to be finished; then it is
// given up, and `give_up_ms` more go to removing its temporary file and
// cancelling a write that blocks the run. The rest is kept for the process
// to end before the system ends it.
inline constexpr unsigned console_closing_ms = 5000;  // Windows' time for a console program
struct SessionEndBudget {
    unsigned finish_ms = 0;
    unsigned give_up_ms = 0;
};
SessionEndBudget session_end_budget(unsigned closing_ms);

}  // namespace pagefix
