// Start-up of the bare-metal firmware: the vector table, and the reset handler that sets up the
// C++ run-time state (initialised data copied from flash, zeroed .bss, static constructors)
// before the firmware's entry. The Cortex-M0 loads the stack pointer from the table's first word
// itself.
#include <cstdint>

#include "semihosting.h"

// The firmware's own entry (ISO C++ does not let a program call main): 0 for success.
int firmware_main();

extern "C" {
extern std::uint32_t data_start[], data_end[], data_load[], bss_start[], bss_end[];
extern std::uint32_t stack_top[];
using Constructor = void (*)();
extern Constructor init_array_start[], init_array_end[];
[[noreturn]] void reset_handler();
[[noreturn]] void fault_handler();
}

// The section bounds are symbols of the linker script, so cppcheck sees pointers to different
// objects where the linker placed one region.
void reset_handler() {
    const std::uint32_t* from = data_load;
    // cppcheck-suppress comparePointers
    for (std::uint32_t* to = data_start; to < data_end;) {
        *to++ = *from++;
    }
    // cppcheck-suppress comparePointers
    for (std::uint32_t* to = bss_start; to < bss_end;) {
        *to++ = 0;
    }
    // cppcheck-suppress comparePointers
    for (Constructor* c = init_array_start; c < init_array_end; ++c) {
        (*c)();
    }
    semihosting::exit(firmware_main() == 0);
}

// Any fault or unexpected interrupt ends the run as a failure.
void fault_handler() {
    semihosting::exit(false);
}

using Vector = void (*)();
// Initial stack pointer, reset, NMI, HardFault, then the rest of the 16 system vectors.
[[gnu::section(".vectors"), gnu::used]] const Vector vector_table[16] = {
    reinterpret_cast<Vector>(stack_top),
    reset_handler,
    fault_handler,
    fault_handler,
    fault_handler,
    fault_handler,
    fault_handler,
    fault_handler,
    fault_handler,
    fault_handler,
    fault_handler,
    fault_handler,
    fault_handler,
    fault_handler,
    fault_handler,
    fault_handler,
};
