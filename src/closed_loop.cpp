#include "closed_loop.h"

#include <cmath>
#include <cstdint>

#include "float_rules.h"

namespace loop {

double sensor_scale(double y, double range) {
    return (kFullScale * y) / range;
}

std::int64_t truncate_to_int64(double q) {
    // Every double in [-2^63, 2^63) truncates to a value that fits int64; outside it the cast
    // would be undefined.
    constexpr double kInt64Limit = 9223372036854775808.0;  // 2^63
    if (!std::isfinite(q) || q < -kInt64Limit || q >= kInt64Limit) {
        return 0;
    }
    return static_cast<std::int64_t>(q);  // truncates toward zero
}

// Narrowing to int16 keeps the low 16 bits (modular in C++20).
q15 to_count(double q) {
    return static_cast<q15>(truncate_to_int64(q));
}

q15 to_clamped_count(double q) {
    if (q != q) {
        return 0;
    }
    if (q >= 32767.0) {
        return INT16_MAX;
    }
    if (q <= -32768.0) {
        return INT16_MIN;
    }
    return static_cast<q15>(q);  // in (-32768, 32767): truncates toward zero and fits
}

double to_drive(double v, double reference) {
    return drive_on(v, kDriveRange, reference * kReferenceGain);
}

void write_line(std::FILE* iov, double t, const std::array<double, Plant::kOutputs>& y) {
    std::fprintf(iov, "%lf %lf %lf %lf\r\n", t, y[0], y[1], y[2]);
}

int close_history(std::FILE* iov) {
    const bool write_failed = std::ferror(iov) != 0;
    const bool close_failed = std::fclose(iov) != 0;
    return write_failed || close_failed ? -1 : 0;
}

}  // namespace loop
