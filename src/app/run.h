// One run of the tool, over the current folder or the one named.
#pragma once

#include <vector>

#include "console.h"
#include "page_store.h"
#include "system.h"

namespace pagefix {

// One pass over the pages of `store`, with its lines and its stops at
// `console`; returns the exit status. Throws std::bad_alloc where memory
// ran out and the run cannot go on; a stop that arrived is left for the
// caller to act on.
int run_folder(PageStore& store, Console& console);

// Runs the tool with its arguments (without the program's name); returns
// the exit status.
int run(const std::vector<Argument>& args);

}  // namespace pagefix
