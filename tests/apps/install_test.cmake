# make install's rules: installs the build into DESTDIR under a prefix and checks that it holds
# what a user runs and nothing else: every program, each one run (questions_4_6 writes pend.txt,
# pil_host answers --help, the others --version with the project's version), and the design
# files, byte for byte the sources, in share/pendulum_loop/designs/, the folder pend_study --help
# names, read there by pend_study.
# Usage: cmake -DBUILD=<build folder> -DDEST=<scratch folder> -DVERSION=<version>
#              -DPROGRAMS="questions_4_6;pend_ideal;..." -DDESIGNS="<source>/designs/a.toml;..."
#              -DDESIGNS_NAMED=<the designs' folder the programs were built to name>
#              [-DMODULE=<the Python module's path under the prefix> -DPYTHON=<its python3>]
#              -P install_test.cmake
# The module, where the build has it, is imported from there and runs the program's loop.
cmake_minimum_required(VERSION 3.25)  # IN_LIST and the other policies of the project
set(prefix /opt/pend)
set(designs_dir share/pendulum_loop/designs)
file(REMOVE_RECURSE "${DEST}")
set(ENV{DESTDIR} "${DEST}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix ${prefix}
    RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
set(root "${DEST}${prefix}")

set(expected "")
foreach(program IN LISTS PROGRAMS)
    set(path "${root}/bin/${program}")
    list(APPEND expected "${path}")
    if(NOT EXISTS "${path}")
        message(FATAL_ERROR "not installed: ${path}")
    endif()
    if(program STREQUAL "questions_4_6")  # it takes no arguments and writes pend.txt here
        file(MAKE_DIRECTORY "${DEST}/run")
        execute_process(COMMAND "${path}" WORKING_DIRECTORY "${DEST}/run" RESULT_VARIABLE status)
        if(NOT status EQUAL 0 OR NOT EXISTS "${DEST}/run/pend.txt")
            message(FATAL_ERROR "${program} gave ${status} and no pend.txt")
        endif()
        file(REMOVE_RECURSE "${DEST}/run")
    elseif(program STREQUAL "pil_host")  # it needs an emulator and a firmware to run the loop
        execute_process(COMMAND "${path}" --help OUTPUT_VARIABLE shown RESULT_VARIABLE status)
        if(NOT status EQUAL 0 OR NOT shown MATCHES "Usage:")
            message(FATAL_ERROR "${program} --help gave ${status}: ${shown}")
        endif()
    else()
        execute_process(COMMAND "${path}" --version OUTPUT_VARIABLE shown RESULT_VARIABLE status)
        if(NOT status EQUAL 0 OR NOT shown STREQUAL "${program} ${VERSION}\n")
            message(FATAL_ERROR "${program} --version gave ${status}: ${shown}")
        endif()
    endif()
endforeach()

foreach(design IN LISTS DESIGNS)
    cmake_path(GET design FILENAME name)
    set(path "${root}/${designs_dir}/${name}")
    list(APPEND expected "${path}")
    if(NOT EXISTS "${path}")
        message(FATAL_ERROR "not installed: ${path}")
    endif()
    file(SHA256 "${design}" source_hash)
    file(SHA256 "${path}" installed_hash)
    if(NOT installed_hash STREQUAL source_hash)
        message(FATAL_ERROR "${path} differs from ${design}")
    endif()
    if("pend_study" IN_LIST PROGRAMS)
        execute_process(COMMAND "${root}/bin/pend_study" run --design "${path}" --output ""
            RESULT_VARIABLE status OUTPUT_QUIET)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR "pend_study run --design ${path} gave ${status}")
        endif()
    endif()
endforeach()
if("pend_study" IN_LIST PROGRAMS)
    execute_process(COMMAND "${root}/bin/pend_study" run --help OUTPUT_VARIABLE shown)
    string(REGEX REPLACE "[ \n]+" " " shown "${shown}")  # CLI11 wraps long descriptions
    string(FIND "${shown}" "installed in ${DESIGNS_NAMED} " at)
    if(at EQUAL -1)
        message(FATAL_ERROR "pend_study run --help does not name ${DESIGNS_NAMED}: ${shown}")
    endif()
endif()

if(MODULE)
    set(path "${root}/${MODULE}")
    list(APPEND expected "${path}")
    get_filename_component(module_dir "${path}" DIRECTORY)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${module_dir}
        ${PYTHON} -c "import pendloop; assert pendloop.__file__ == '${path}'; pendloop.run()"
        RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "the installed ${path} gave ${status}")
    endif()
endif()

file(GLOB_RECURSE installed "${DEST}/*")
list(SORT installed)
list(SORT expected)
if(NOT installed STREQUAL expected)
    message(FATAL_ERROR "installed ${installed}, expected only ${expected}")
endif()
file(REMOVE_RECURSE "${DEST}")
message(STATUS "installed and run: ${PROGRAMS}; designs: ${DESIGNS}")
