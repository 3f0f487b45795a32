// The controller on the target, in closed loop with the host through two host files opened by
// semihosting (the host driver makes them named pipes): each step the host writes the sensor
// counts (Controller::kInputs, the program's three) to "pil.in" as one line of 4-digit
// hexadecimal fields ("fff6 0e0c 1f4a"); the firmware runs Controller::update and writes the
// commands (kOutputs, the program's one), then the state counts (kStates, the program's four),
// to "pil.out" in the same form. The sizes are those of the tables the firmware is built with.
// The end of the input ends the run.
#include <array>
#include <cstddef>
#include <cstdint>

#include "controller.h"
#include "semihosting.h"

namespace {

constexpr char kDigits[] = "0123456789abcdef";
constexpr std::size_t kField = 5;  // four digits and a separator
constexpr std::size_t kInputLine = Controller::kInputs * kField;
constexpr std::size_t kReplyFields = Controller::kOutputs + Controller::kStates;
constexpr std::size_t kOutputLine = kReplyFields * kField;

int digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Reads exactly size bytes (a pipe may deliver a line in pieces); false at the end of input.
bool read_all(int handle, char* buffer, std::size_t size) {
    while (size > 0) {
        const std::size_t n = semihosting::read(handle, buffer, size);
        if (n == 0 || n > size) {
            return false;
        }
        buffer += n;
        size -= n;
    }
    return true;
}

// The count in the four hexadecimal digits at text; false if one is not a digit.
bool parse_count(const char* text, q15& count) {
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const int d = digit_value(text[i]);
        if (d < 0) {
            return false;
        }
        bits = bits * 16 + static_cast<std::uint32_t>(d);
    }
    count = static_cast<q15>(static_cast<std::uint16_t>(bits));
    return true;
}

void format_count(char* text, q15 count, char separator) {
    const auto bits = static_cast<std::uint16_t>(count);
    for (std::size_t i = 0; i < 4; ++i) {
        text[i] = kDigits[(bits >> (12 - 4 * i)) & 0xFU];
    }
    text[4] = separator;
}

}  // namespace

int firmware_main() {
    const int in = semihosting::open("pil.in", false);
    const int out = semihosting::open("pil.out", true);
    if (in < 0 || out < 0) {
        return 1;
    }
    Controller controller(std::array<q15, Controller::kStates>{});
    std::array<char, kInputLine> request{};
    while (read_all(in, request.data(), request.size())) {
        std::array<q15, Controller::kInputs> s{};
        for (std::size_t c = 0; c < s.size(); ++c) {
            if (!parse_count(request.data() + kField * c, s[c])) {
                return 1;
            }
        }
        controller.update(s);
        std::array<q15, kReplyFields> fields{};
        for (std::size_t j = 0; j < Controller::kOutputs; ++j) {
            fields[j] = controller.outputs()[j];
        }
        for (std::size_t i = 0; i < Controller::kStates; ++i) {
            fields[Controller::kOutputs + i] = controller.state()[i];
        }
        std::array<char, kOutputLine> reply{};
        for (std::size_t f = 0; f < kReplyFields; ++f) {
            format_count(reply.data() + kField * f, fields[f], f + 1 < kReplyFields ? ' ' : '\n');
        }
        if (!semihosting::write(out, reply.data(), reply.size())) {
            return 1;
        }
    }
    return 0;
}
