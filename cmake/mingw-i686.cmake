# The 32-bit Windows console program.
set(PAGEFIX_MINGW_ARCH i686)
set(PAGEFIX_PE_FORMAT pei-i386)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)

# Registering the i386 handler with binfmt_misc changes the whole machine,
# so the runner's set-up does it only when asked (the windows-x86 preset asks).
set(PAGEFIX_WIN32_REGISTER_BINFMT OFF CACHE BOOL
    "Let the 32-bit test runner's set-up register qemu-i386 with binfmt_misc (machine-wide; root only)")
set(pagefix_runner_args)
if(PAGEFIX_WIN32_REGISTER_BINFMT)
  list(APPEND pagefix_runner_args --register-binfmt)
endif()

# Not every machine this is built on can run 32-bit code, so the tests run
# on Debian's i386 Wine under qemu's user-mode emulator. win32-runner.sh sets
# that up once per machine, outside the build tree, checks it, and prints the
# command that runs a 32-bit program. Without the tests there is nothing to
# run, so no runner is needed. CMake reads this file again for each compiler
# check, which never runs anything, and may read it more than once per
# configure: the runner is set up once per configure.
get_property(pagefix_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT pagefix_in_try_compile AND (PAGEFIX_BUILD_TESTS OR NOT DEFINED PAGEFIX_BUILD_TESTS))
  get_property(pagefix_win32_runner GLOBAL PROPERTY PAGEFIX_WIN32_RUNNER)
  if(NOT pagefix_win32_runner)
    message(STATUS "Setting up the 32-bit Windows test runner (cmake/win32-runner.sh ${pagefix_runner_args})")
    execute_process(COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/win32-runner.sh ${pagefix_runner_args}
                    OUTPUT_VARIABLE pagefix_win32_runner
                    OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE pagefix_runner_failed)
    if(pagefix_runner_failed)
      message(FATAL_ERROR "The 32-bit Windows tests need the runner that cmake/win32-runner.sh sets up "
                          "(its message is above). To build the program without its tests, "
                          "configure with -DPAGEFIX_BUILD_TESTS=OFF.")
    endif()
    set_property(GLOBAL PROPERTY PAGEFIX_WIN32_RUNNER "${pagefix_win32_runner}")
    message(STATUS "The 32-bit Windows tests run with ${pagefix_win32_runner}")
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR "${pagefix_win32_runner}")
endif()
