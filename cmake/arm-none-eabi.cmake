# Toolchain for the bare-metal Cortex-M0 firmware (Debian: gcc-arm-none-eabi and
# libstdc++-arm-none-eabi-newlib): cmake --toolchain cmake/arm-none-eabi.cmake -S target/firmware.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

find_program(ARM_NONE_EABI_CXX arm-none-eabi-g++)
if(NOT ARM_NONE_EABI_CXX)
    message(FATAL_ERROR "arm-none-eabi-g++ not found "
        "(Debian: apt-get install gcc-arm-none-eabi libstdc++-arm-none-eabi-newlib)")
endif()
set(CMAKE_CXX_COMPILER ${ARM_NONE_EABI_CXX})
# Nothing links without the firmware's own start-up and linker script: probe with libraries.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
