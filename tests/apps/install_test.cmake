# make install's rules: installs the build into DESTDIR under a prefix and checks that every
# program is there, runs, and gives the project's version.
# Usage: cmake -DBUILD=<build folder> -DDEST=<scratch folder> -DVERSION=<version>
#              -DPROGRAMS="questions_4_6;pend_ideal;..." -P install_test.cmake
file(REMOVE_RECURSE "${DEST}")
set(ENV{DESTDIR} "${DEST}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix /opt/pend
    RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
foreach(program IN LISTS PROGRAMS)
    set(path "${DEST}/opt/pend/bin/${program}")
    if(NOT EXISTS "${path}")
        message(FATAL_ERROR "not installed: ${path}")
    endif()
    if(NOT program STREQUAL "questions_4_6")  # it takes no arguments and writes pend.txt
        execute_process(COMMAND "${path}" --version OUTPUT_VARIABLE shown RESULT_VARIABLE status)
        if(NOT status EQUAL 0 OR NOT shown STREQUAL "${program} ${VERSION}\n")
            message(FATAL_ERROR "${program} --version gave ${status}: ${shown}")
        endif()
    endif()
endforeach()
file(GLOB_RECURSE installed RELATIVE "${DEST}" "${DEST}/*")
list(LENGTH installed count)
list(LENGTH PROGRAMS expected)
if(NOT count EQUAL expected)
    message(FATAL_ERROR "installed ${installed}, expected only ${PROGRAMS}")
endif()
file(REMOVE_RECURSE "${DEST}")
message(STATUS "installed and run: ${PROGRAMS}")
