# Cross-build for Windows with MinGW-w64, for PAGEFIX_MINGW_ARCH. The posix
# flavour of the compilers has std::mutex, which GoogleTest needs; its
# runtime is linked statically.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${PAGEFIX_MINGW_ARCH})
set(CMAKE_C_COMPILER ${PAGEFIX_MINGW_ARCH}-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER ${PAGEFIX_MINGW_ARCH}-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER ${PAGEFIX_MINGW_ARCH}-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${PAGEFIX_MINGW_ARCH}-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(PAGEFIX_OBJDUMP ${PAGEFIX_MINGW_ARCH}-w64-mingw32-objdump)
