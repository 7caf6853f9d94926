#include "waiting_rules.h"

namespace pagefix {

bool short_lived(ErrorKind error, RetriedStep step) {
    if (error == ErrorKind::in_use || error == ErrorKind::locked) return true;
    return step == RetriedStep::replace && error == ErrorKind::access_denied;
}

unsigned retry_delay_ms(int attempt) { return attempt > 0 ? retry_step_ms * static_cast<unsigned>(attempt) : 0; }

SessionEndBudget session_end_budget(unsigned closing_ms) {
    // Half for the page, three tenths for giving it up, a fifth to spare.
    return {closing_ms / 2, closing_ms / 10 * 3};
}

}  // namespace pagefix
