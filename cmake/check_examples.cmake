# Runs the tool on a copy of the example pages and compares every file with
# its expected bytes, so that the demo is a test too.
#   -DPROGRAM=... -DEXAMPLES=... -DEXPECTED=... -DWORK=... [-DEMULATOR=...]
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(COPY ${EXAMPLES}/ DESTINATION ${WORK})
execute_process(COMMAND ${EMULATOR} ${PROGRAM} WORKING_DIRECTORY ${WORK}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "pagefix exited with ${status}:\n${out}${err}")
endif()
file(GLOB expected RELATIVE ${EXPECTED} ${EXPECTED}/*)
file(GLOB made RELATIVE ${WORK} ${WORK}/*)
list(SORT expected)
list(SORT made)
if(NOT expected STREQUAL made)
  message(FATAL_ERROR "the folder holds ${made}, not ${expected}")
endif()
foreach(name IN LISTS expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${EXPECTED}/${name} ${WORK}/${name}
                  RESULT_VARIABLE different)
  if(different)
    message(FATAL_ERROR "${name} differs from ${EXPECTED}/${name}")
  endif()
endforeach()
message(STATUS "every example page is byte for byte as expected")
