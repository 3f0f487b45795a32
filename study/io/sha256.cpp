/*
 * Computes a SHA-256 digest over bytes that arrive in pieces of any size. Input collects in a
 * 64-byte buffer, and each time it fills, the block is mixed into the eight-word state. Finishing
 * sends the padding through the same path, so the last block is handled like the others, and then
 * prints the state. The two free functions run this sequence over a string in memory or over a
 * file read in chunks.
 */
#include "sha256.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "float_rules.h"

namespace study {

namespace {

constexpr std::array<std::uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31, since a shift by 32 is undefined; the callers here use 2 to 25.
constexpr std::uint32_t rotr(std::uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

}  // namespace

// Every sum is of std::uint32_t: modulo 2^32, as the standard asks.
void Sha256::block(const std::uint8_t* p) {
    std::array<std::uint32_t, 64> w{};
    for (std::size_t t = 0; t < 16; ++t) {
        // Big-endian whatever the host's byte order: 61 62 63 80 becomes 0x61626380. Widening
        // first keeps the shift by 24 out of signed int.
        w[t] = std::uint32_t{p[4 * t]} << 24 | std::uint32_t{p[4 * t + 1]} << 16 |
               std::uint32_t{p[4 * t + 2]} << 8 | std::uint32_t{p[4 * t + 3]};
    }
    for (std::size_t t = 16; t < 64; ++t) {
        const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    // The rounds work on a copy because the old state is added back at the end.
    std::array<std::uint32_t, 8> v = h_;
    for (std::size_t t = 0; t < 64; ++t) {
        const std::uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
        const std::uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
        const std::uint32_t t1 = v[7] + s1 + ch + kRound[t] + w[t];
        const std::uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
        const std::uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
        const std::uint32_t t2 = s0 + maj;
        // The whole list is computed from the old v before the assignment, so the words can move
        // down one place without temporaries.
        v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
    }
    for (std::size_t i = 0; i < h_.size(); ++i) {
        h_[i] += v[i];
    }
}

void Sha256::update(std::string_view bytes) {
    // The padding is counted here too, so hex() must take the bit length before it calls update().
    length_ += bytes.size();
    for (const char c : bytes) {
        buffer_[buffered_++] = static_cast<std::uint8_t>(c);
        if (buffered_ == buffer_.size()) {
            block(buffer_.data());
            buffered_ = 0;
        }
    }
}

std::string Sha256::hex() {
    // The padding: a 1 bit, zeros up to 8 bytes short of a block's end, then the length in bits,
    // big-endian.
    const std::uint64_t bits = length_ * 8;
    std::string pad(1, '\x80');
    // The zeros make the message end exactly on a block. With 3 bytes buffered, 3 + 1 + 52 + 8 =
    // 64; with 56, the length no longer fits, and 56 + 1 + 63 + 8 = 128 fills two blocks.
    pad.append((buffered_ < 56 ? 55 - buffered_ : 119 - buffered_), '\0');
    for (int shift = 56; shift >= 0; shift -= 8) {
        pad.push_back(static_cast<char>((bits >> shift) & 0xff));
    }
    update(pad);
    std::string text;
    for (const std::uint32_t word : h_) {
        // Eight digits and the terminating null; %08x keeps leading zeros, so the text always has
        // 64 digits.
        char digits[9];
        std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(word));
        text += digits;
    }
    return text;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.hex();
}

std::string file_sha256_hex(const std::string& path, std::string& why) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"),
                                                            &std::fclose);
    if (!f) {
        why = path + ": cannot read: " + std::strerror(errno);
        return {};
    }
    Sha256 h;
    char chunk[65536];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0) {
        h.update(std::string_view(chunk, n));
    }
    // fread returns 0 both at the end of the file and on an error, so only ferror tells them
    // apart; without this check a partly read file would get a digest. EIO stands in when errno
    // was left at 0.
    if (std::ferror(f.get()) != 0) {
        why = path + ": cannot read: " + std::strerror(errno != 0 ? errno : EIO);
        return {};
    }
    why.clear();
    return h.hex();
}

}  // namespace study
