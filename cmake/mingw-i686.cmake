# The 32-bit Windows console program.
set(PAGEFIX_MINGW_ARCH i686)
set(PAGEFIX_PE_FORMAT pei-i386)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
