#include "run.h"

#ifdef _WIN32
// Linked with -municode: the arguments arrive in UTF-16, as typed.
int wmain(int argc, wchar_t** argv) { return pagefix::run(pagefix::arguments(argc, argv)); }
#else
int main(int argc, char** argv) { return pagefix::run(pagefix::arguments(argc, argv)); }
#endif
