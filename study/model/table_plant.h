// The plant on run-time tables: a design's binary64 model, computed with Plant's operations in
// Plant's order, so on the program's tables it gives Plant's bits.
#pragma once

#include <array>
#include <cstddef>

#include "design.h"
#include "plant.h"

class TablePlant {
public:
    static constexpr std::size_t kStates = Plant::kStates;
    static constexpr std::size_t kInputs = Plant::kInputs;
    static constexpr std::size_t kOutputs = Plant::kOutputs;

    TablePlant(const study::PlantTables& tables, const std::array<double, kStates>& initial)
        : tables_(tables), state_(initial) {}

    // Plant::update's rows: s = m[i][j] * x[j] + s for j = 0..3, then d * u + s.
    void update(const std::array<double, kInputs>& u) {
        std::array<double, kStates> next{};
        for (std::size_t i = 0; i < kStates; ++i) {
            next[i] = row(tables_.a, kStates * i, tables_.b[i], u[0]);
        }
        for (std::size_t o = 0; o < kOutputs; ++o) {
            output_[o] = row(tables_.c, kStates * o, tables_.d[o], u[0]);
        }
        state_ = next;
    }
    [[nodiscard]] const double* outputs() const { return output_.data(); }
    [[nodiscard]] const std::array<double, kStates>& state() const { return state_; }

private:
    template <std::size_t N>
    [[nodiscard]] double row(const std::array<double, N>& m, std::size_t offset, double d,
                             double u) const {
        double s = 0.0;
        for (std::size_t j = 0; j < kStates; ++j) {
            s = m[offset + j] * state_[j] + s;
        }
        return d * u + s;
    }

    study::PlantTables tables_;
    std::array<double, kStates> state_;
    std::array<double, kOutputs> output_{};
};
