// One run of the tool, over the current folder or the one named.
#pragma once

#include <vector>

#include "system.h"

namespace pagefix {

// Runs the tool with its arguments (without the program's name); returns
// the exit status.
int run(const std::vector<Argument>& args);

}  // namespace pagefix
