# The 64-bit Windows console program.
set(PAGEFIX_MINGW_ARCH x86_64)
set(PAGEFIX_PE_FORMAT pei-x86-64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)

# This machine's kernel runs 64-bit programs only, so the 64-bit build is the
# one whose tests run, under Wine.
find_program(PAGEFIX_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/lib64/wine)
if(PAGEFIX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PAGEFIX_WINE})
endif()
