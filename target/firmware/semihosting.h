// Semihosting: the debugger's (here the emulator's) file system and exit, reached from the
// target with BKPT 0xAB. Only the calls the firmware needs.
#pragma once

#include <cstddef>

namespace semihosting {

// Opens a host file for reading or for writing; a negative handle on failure.
[[nodiscard]] int open(const char* path, bool for_writing);

// Reads up to size bytes; the count read (0 at end of file).
[[nodiscard]] std::size_t read(int handle, char* buffer, std::size_t size);

// Writes size bytes; false if the host did not take all of them.
bool write(int handle, const char* buffer, std::size_t size);

// Ends the emulation: status 0 for success, 1 for failure.
[[noreturn]] void exit(bool success);

}  // namespace semihosting
