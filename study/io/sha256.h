// SHA-256 (FIPS 180-4), to name the bytes of a file a result was computed from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace study {

class Sha256 {
public:
    Sha256() = default;
    // Adds bytes to the message; may be called any number of times.
    void update(std::string_view bytes);
    // The digest of everything added, as 64 lowercase hexadecimal digits. Ends the message: no
    // update may follow.
    [[nodiscard]] std::string hex();

private:
    void block(const std::uint8_t* p);

    std::array<std::uint32_t, 8> h_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<std::uint8_t, 64> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t length_ = 0;  // bytes added
};

// The digest of `bytes`, in hexadecimal.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// The digest of the file at `path`, in hexadecimal: "" and `why` set when it cannot be read.
[[nodiscard]] std::string file_sha256_hex(const std::string& path, std::string& why);

}  // namespace study
