// One run of the tool over the current folder.
#pragma once

namespace pagefix {

// Runs the tool with its command line; returns the exit status.
int run(int argc, const char* const* argv);

}  // namespace pagefix
