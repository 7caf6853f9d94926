/*
 * Hands the command-line arguments to pagefix::run and exits with its result.
 */
#include "run.h"

int main(int argc, char** argv) { return pagefix::run(argc, argv); }
