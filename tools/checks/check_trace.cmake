# Runs the trace tool and compares the SHA-256 of its output with the committed hash of the
# reference build's trace: the same hash means every traced bit pattern is the same.
#
# Usage: cmake -DTRACE=path/to/trace -DEXPECTED=path/to/trace.sha256 -DOUTPUT=trace.txt -P check_trace.cmake
foreach(var TRACE EXPECTED OUTPUT)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "check_trace.cmake needs -D${var}=...")
    endif()
endforeach()
execute_process(COMMAND ${TRACE} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TRACE} failed: ${status}")
endif()
file(SHA256 ${OUTPUT} actual)
file(STRINGS ${EXPECTED} expected LIMIT_COUNT 1)
if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "the trace differs from the reference: sha256 ${actual}, expected "
        "${expected}; this build does not compute the same bits (the trace is in ${OUTPUT}, "
        "compare it with the trace of a build the README lists)")
endif()
message(STATUS "trace matches the reference: sha256 ${actual}")
