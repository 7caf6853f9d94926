# Cross-build for Windows with MinGW-w64 (x86_64). The posix flavour of the
# compilers has std::mutex, which GoogleTest needs; it is linked statically.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(PAGEFIX_OBJDUMP x86_64-w64-mingw32-objdump)
set(PAGEFIX_PE_FORMAT pei-x86-64)

# This machine's kernel runs 64-bit programs only, so the 64-bit build is the
# one whose tests run, under Wine.
find_program(PAGEFIX_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/lib64/wine)
if(PAGEFIX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PAGEFIX_WINE})
endif()
