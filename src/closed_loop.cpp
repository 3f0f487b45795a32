#include "closed_loop.h"

#include <cmath>
#include <cstddef>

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

double to_drive(double v, double reference) {
    const double quotient = (v * kDriveRange) / kFullScale;
    const double reference_term = reference * kReferenceGain;
    return quotient + reference_term;
}

ClosedLoop::ClosedLoop()
    : controller_(std::array<q15, Controller::kStates>{}),
      plant_(std::array<double, Plant::kStates>{}),
      command_(controller_.outputs()),
      y_(plant_.outputs()) {}

Sample ClosedLoop::step(std::int32_t k) {
    std::array<q15, Controller::kInputs> s{};
    for (std::size_t c = 0; c < s.size(); ++c) {
        q_[c] = sensor_scale(y_[c], kSensorRange[c]);
        s[c] = to_count(q_[c]);
    }
    controller_.update(s);
    const std::array<double, Plant::kInputs> u = {to_drive(static_cast<double>(command_[0]))};
    plant_.update(u);
    return Sample{static_cast<double>(k) * kStepSize, {y_[0], y_[1], y_[2]}};
}

void write_line(std::FILE* iov, const Sample& sample) {
    std::fprintf(iov, "%lf %lf %lf %lf\r\n", sample.t, sample.y[0], sample.y[1], sample.y[2]);
}

int close_history(std::FILE* iov) {
    const bool write_failed = std::ferror(iov) != 0;
    const bool close_failed = std::fclose(iov) != 0;
    return write_failed || close_failed ? -1 : 0;
}

}  // namespace loop
