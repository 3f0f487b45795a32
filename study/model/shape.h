// The sizes of a loop: the plant's states n, its drives m and its outputs (the sensors) p, and
// the controller's states k; the limits every design keeps within; and the fixed-capacity list
// that holds one record's values without allocating in the loop.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace study {

// The largest loop a design may describe: tables of these sizes fit every kernel's row sums
// (16 + 8 products of |2^15 x 2^15| stay within 2^35, taken modulo 2^32 as the kernel does).
inline constexpr std::size_t kMaxPlantStates = 16;
inline constexpr std::size_t kMaxControllerStates = 16;
inline constexpr std::size_t kMaxSensors = 8;
inline constexpr std::size_t kMaxDrives = 4;

struct Shape {
    std::size_t states = 4;             // n, the plant's
    std::size_t drives = 1;             // m, the plant's inputs and the controller's commands
    std::size_t sensors = 3;            // p, the plant's outputs and the controller's inputs
    std::size_t controller_states = 4;  // k
    bool operator==(const Shape&) const = default;
};
// The program's loop: angle, position, angle rate and velocity; one drive; angle, position and
// drive sensed; four controller states.
inline constexpr Shape kProgramShape{};

// "n states, m drives, p outputs, k controller states" for messages.
[[nodiscard]] std::string shape_text(const Shape& shape);

// Up to N values of which the first size() are in use: a record's list of sensors, states or
// drives, of the design's sizes, with no allocation.
template <class T, std::size_t N>
class Bounded {
public:
    Bounded() = default;
    explicit Bounded(std::size_t size) : size_(size) {}

    [[nodiscard]] std::size_t size() const { return size_; }
    void resize(std::size_t size) { size_ = size; }
    [[nodiscard]] T& operator[](std::size_t i) { return values_[i]; }
    [[nodiscard]] const T& operator[](std::size_t i) const { return values_[i]; }
    [[nodiscard]] T* begin() { return values_.data(); }
    [[nodiscard]] T* end() { return values_.data() + size_; }
    [[nodiscard]] const T* begin() const { return values_.data(); }
    [[nodiscard]] const T* end() const { return values_.data() + size_; }
    [[nodiscard]] const T* data() const { return values_.data(); }

private:
    std::array<T, N> values_{};
    std::size_t size_ = 0;
};

}  // namespace study
