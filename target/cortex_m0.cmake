# The Cortex-M0 build tree: target/firmware/ as an external project cross-compiled with
# cmake/arm-none-eabi.cmake, in its own build tree FIRMWARE_BINARY_DIR (with its own
# compile_commands.json), rebuilt incrementally with every build of target firmware. It holds the
# firmware ELFs of make pil and the Cortex-M0 objects of make check-integer.
#
# Sets CORTEX_M0_MISSING to the Debian packages missing for it (empty when it can be built) and
# FIRMWARE_ELF_<name> for the ELFs: single, small (the two multiplier options) and rounding (the
# planted fault). Without the packages, target firmware fails and names them.
set(FIRMWARE_BINARY_DIR ${CMAKE_BINARY_DIR}/firmware)
set(CORTEX_M0_MISSING "")
find_program(ARM_NONE_EABI_CXX arm-none-eabi-g++)
if(NOT ARM_NONE_EABI_CXX)
    list(APPEND CORTEX_M0_MISSING gcc-arm-none-eabi libstdc++-arm-none-eabi-newlib)
else()
    # The compiler alone comes without the C++ library's headers.
    set(probe ${CMAKE_BINARY_DIR}/CMakeFiles/arm_none_eabi_probe.cpp)
    file(WRITE ${probe} "#include <array>\n")
    execute_process(COMMAND ${ARM_NONE_EABI_CXX} -std=c++20 -E ${probe}
        RESULT_VARIABLE probe_status OUTPUT_QUIET ERROR_QUIET)
    if(NOT probe_status EQUAL 0)
        list(APPEND CORTEX_M0_MISSING libstdc++-arm-none-eabi-newlib)
    endif()
endif()

foreach(name single small rounding)
    set(FIRMWARE_ELF_${name} ${FIRMWARE_BINARY_DIR}/firmware-${name}.elf)
endforeach()
set(FIRMWARE_ELF_single ${FIRMWARE_BINARY_DIR}/firmware.elf)

if(CORTEX_M0_MISSING)
    list(JOIN CORTEX_M0_MISSING " " packages)
    message(STATUS "Cortex-M0 cross compiler not usable: the firmware, make pil and "
        "make check-integer need ${packages}")
    set(needs "the Cortex-M0 build needs arm-none-eabi-g++ with its C++ library: apt-get install ${packages}")
    add_custom_target(firmware
        COMMAND ${CMAKE_COMMAND} -E echo ${needs} COMMAND ${CMAKE_COMMAND} -E false VERBATIM)
    add_custom_target(firmware-check_integer)
    add_dependencies(firmware-check_integer firmware)
    # make lint goes on without the firmware's clang-tidy (cppcheck still covers it), but not
    # under CI.
    if(DEFINED ENV{CI})
        add_custom_target(firmware-tidy)
        add_dependencies(firmware-tidy firmware)
    else()
        add_custom_target(firmware-tidy
            COMMAND ${CMAKE_COMMAND} -E echo "clang-tidy skips the firmware: ${needs}" VERBATIM)
    endif()
    return()
endif()

include(ExternalProject)
# The tests run the firmware, so a build with tests builds it; otherwise only on demand.
if(BUILD_TESTING)
    set(firmware_exclude_from_all FALSE)
else()
    set(firmware_exclude_from_all TRUE)
endif()
ExternalProject_Add(firmware
    SOURCE_DIR ${PROJECT_SOURCE_DIR}/target/firmware
    BINARY_DIR ${FIRMWARE_BINARY_DIR}
    CMAKE_ARGS
        -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/arm-none-eabi.cmake
        -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
        -DWARNINGS_AS_ERRORS=${WARNINGS_AS_ERRORS}
        -DFIRMWARE_OUTPUT_DIRECTORY=${FIRMWARE_BINARY_DIR}
    BUILD_ALWAYS TRUE
    INSTALL_COMMAND ""
    LOG_CONFIGURE TRUE
    LOG_OUTPUT_ON_FAILURE TRUE
    BUILD_BYPRODUCTS ${FIRMWARE_ELF_single} ${FIRMWARE_ELF_small} ${FIRMWARE_ELF_rounding}
    EXCLUDE_FROM_ALL ${firmware_exclude_from_all})
# Targets firmware-check_integer (make check-integer's Cortex-M0 half) and firmware-tidy (make
# lint's clang-tidy of the firmware): the firmware tree's targets check_integer and tidy.
foreach(step check_integer tidy)
    ExternalProject_Add_Step(firmware ${step}
        COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target ${step}
        DEPENDEES build
        ALWAYS TRUE
        EXCLUDE_FROM_MAIN TRUE)
    ExternalProject_Add_StepTargets(firmware ${step})
endforeach()
