#include "controller.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using State = std::array<q15, Controller::kStates>;
using Input = std::array<q15, Controller::kInputs>;

TEST(Controller, RestWithZeroInputStaysAtRest) {
    Controller controller(State{});
    const q15* y = controller.outputs();
    for (int n = 0; n < 3; ++n) {
        controller.update(Input{});
        EXPECT_EQ(y[0], 0);
        EXPECT_EQ(controller.state(), State{});
    }
}

// Row 1 of the state equation is 4811 x1 + 1327 x3 - 6 u0 + 6365 u1 + 1962 u2; with x3 = -1 and
// u0 = -221 its sum is -1, with x3 = 1 and u0 = 221 it is +1.
TEST(Controller, ShiftsRoundTowardMinusInfinity) {
    Controller minus_one(State{0, 0, 0, -1});
    minus_one.update(Input{-221, 0, 0});
    // (-1 >> 15) * 122955 = -122955, and -122955 >> 15 = -4 (a division would give 0).
    EXPECT_EQ(minus_one.state()[1], -4);

    Controller plus_one(State{0, 0, 0, 1});
    plus_one.update(Input{221, 0, 0});
    EXPECT_EQ(plus_one.state()[1], 0);
}

TEST(Controller, OutputComesFromTheStateBeforeTheUpdate) {
    // u2 = -16 moves states 2 and 3 but the output row's sum, 31216, floors to 0.
    Controller controller(State{});
    const q15* y = controller.outputs();
    controller.update(Input{0, 0, -16});
    EXPECT_EQ(y[0], 0);
    const State moved = controller.state();
    ASSERT_NE(moved, State{});

    // The new state reaches the output at the next update, exactly as a controller that
    // starts from it would see it.
    controller.update(Input{});
    EXPECT_NE(y[0], 0);
    Controller from_moved(moved);
    from_moved.update(Input{});
    EXPECT_EQ(y[0], from_moved.outputs()[0]);
    EXPECT_EQ(controller.state(), from_moved.state());
}

TEST(Controller, ResultsWrapInsteadOfSaturating) {
    struct Case {
        const char* what;
        State x;
        Input u;
        std::size_t row;  // a state row, or kStates for the output
        q15 expected;
    };
    const Case cases[] = {
        // Row 2: sum 398615580, >> 15 = 12164, * 122955 = 1495624620, >> 15 = 45642.
        {"state narrows to int16", {-32768, 0, 32767, 0}, {0, 0, 0}, 2, -19894},
        // Row 2: sum 933094428, >> 15 = 28475, * 122955 = 3501143625 wraps to -793823671.
        {"state scale product wraps", {-32768, 0, 32767, 0}, {0, 0, -32768}, 2, -24226},
        // Output: sum 417781201, >> 15 = 12749, * 153480 = 1956716520, >> 15 = 59714.
        {"output narrows to int16", {0, 0, 0, 0}, {32767, 32767, -32768}, 4, -5822},
    };
    for (const Case& c : cases) {
        Controller controller(c.x);
        controller.update(c.u);
        const q15 got =
            c.row < Controller::kStates ? controller.state()[c.row] : controller.outputs()[0];
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

}  // namespace
