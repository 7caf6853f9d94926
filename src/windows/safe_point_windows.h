// How the page store and the console control handler agree on when the
// process may end. Windows ends a console program a few seconds after its
// console closes, its user logs off or the system shuts down; the handler
// holds that end back until the page in hand is finished, or given up and
// its temporary file removed, so that no temporary file is left behind.
#pragma once

namespace pagefix {

// Called before a page's temporary file is made. False once the run is
// ending and can wait no longer: the page is then left as it is.
bool begin_page_write();

// Called once the temporary file is gone: renamed over its page, or removed.
void end_page_write();

// Whether the page being written must be given up now, so that its
// temporary file is removed before the system ends the process.
bool page_write_abandoned();

}  // namespace pagefix
