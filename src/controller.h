// Fixed-point state-space controller on 16-bit counts, of the sizes its tables give: the
// program's four states, three inputs and one output (src/controller_tables.h), or a design's
// (a build that puts its controller_tables.h ahead of src/ on the include path).
#pragma once

#include <array>
#include <cstddef>

// Found on the include path, as the kernel finds it.
#include <controller_tables.h>

#include "fixed_point.h"

class Controller {
public:
    static constexpr std::size_t kStates = controller_tables::kStates;
    static constexpr std::size_t kInputs = controller_tables::kInputs;
    static constexpr std::size_t kOutputs = controller_tables::kOutputs;

    explicit Controller(const std::array<q15, kStates>& initial) : state_(initial) {}

    // Advances one sample: the output and the next state both come from the state as it was.
    void update(const std::array<q15, kInputs>& u);

    // The live output array; it shows the result of every later update.
    [[nodiscard]] const q15* outputs() const { return output_.data(); }

    [[nodiscard]] const std::array<q15, kStates>& state() const { return state_; }

private:
    std::array<q15, kStates> state_;
    std::array<q15, kOutputs> output_{};
};
