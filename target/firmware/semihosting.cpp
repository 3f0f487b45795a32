#include "semihosting.h"

#include <cstdint>
#include <cstring>

namespace semihosting {
namespace {

enum Operation : std::uint32_t {
    kOpen = 0x01,
    kWrite = 0x05,
    kRead = 0x06,
    kExit = 0x18,
};
// The reasons SYS_EXIT reports; on 32-bit ARM the argument is the reason itself.
constexpr std::uint32_t kApplicationExit = 0x20026;
constexpr std::uint32_t kRunTimeErrorUnknown = 0x20023;
// SYS_OPEN's modes, as fopen's "rb" and "wb".
constexpr std::uint32_t kReadBinary = 1;
constexpr std::uint32_t kWriteBinary = 5;

// The call itself: operation in r0, argument (a parameter block) in r1, result back in r0.
std::uint32_t call(std::uint32_t operation, const void* argument) {
    register std::uint32_t r0 asm("r0") = operation;
    register const void* r1 asm("r1") = argument;
    asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

std::uint32_t word(const void* p) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

}  // namespace

int open(const char* path, bool for_writing) {
    const std::uint32_t block[3] = {word(path), for_writing ? kWriteBinary : kReadBinary,
                                    static_cast<std::uint32_t>(std::strlen(path))};
    return static_cast<int>(call(kOpen, block));
}

std::size_t read(int handle, char* buffer, std::size_t size) {
    const std::uint32_t block[3] = {static_cast<std::uint32_t>(handle), word(buffer),
                                    static_cast<std::uint32_t>(size)};
    // The result is the count of bytes not read.
    return size - call(kRead, block);
}

bool write(int handle, const char* buffer, std::size_t size) {
    const std::uint32_t block[3] = {static_cast<std::uint32_t>(handle), word(buffer),
                                    static_cast<std::uint32_t>(size)};
    return call(kWrite, block) == 0;
}

void exit(bool success) {
    // SYS_EXIT on 32-bit ARM takes the reason itself in r1, where the other calls take a block.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    call(kExit, reinterpret_cast<const void*>(success ? kApplicationExit : kRunTimeErrorUnknown));
    for (;;) {
    }
}

}  // namespace semihosting
