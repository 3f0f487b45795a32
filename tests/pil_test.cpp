#include "pil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "controller_kernel.h"

namespace {

// A target that runs a chosen arithmetic in this process, to stand in for the emulated one.
template <Overflow O, Rounding R>
class VariantTarget {
public:
    VariantTarget() : controller_(std::array<q15, Controller::kStates>{}) {}
    pil::Reply exchange(const pil::Sensors& s) {
        controller_.update(s);
        return pil::Reply{controller_.outputs()[0], controller_.state()};
    }

private:
    VariantController<O, R> controller_;
};

// The loop run through a link is the program's loop: the same pend.txt bytes and, step for
// step, the same counts as the program's loop.
TEST(Pil, LoopThroughALinkIsTheProgramsLoop) {
    pil::HostController host;
    const pil::Run run = pil::run_loop(host);
    const pil::Run reference = pil::host_run();
    EXPECT_EQ(run.pend, reference.pend);
    EXPECT_EQ(reference.pend.size(), 2773U);
    const auto records = loop::run();
    ASSERT_EQ(run.steps.size(), records.size());
    for (std::size_t k = 0; k < records.size(); ++k) {
        EXPECT_EQ(run.steps[k].sensors, records[k].s) << "step " << k;
        EXPECT_EQ(run.steps[k].reply.command, records[k].command) << "step " << k;
        EXPECT_EQ(run.steps[k].reply.state, records[k].state) << "step " << k;
    }
    EXPECT_TRUE(pil::compare(reference, run).identical());
}

TEST(Pil, ComparisonCatchesARoundingShift) {
    const pil::Run reference = pil::host_run();
    VariantTarget<Overflow::wrap, Rounding::floor> same;
    const pil::Comparison agree = pil::compare(reference, pil::run_loop(same));
    EXPECT_TRUE(agree.identical());
    EXPECT_EQ(agree.first_step, -1);

    VariantTarget<Overflow::wrap, Rounding::nearest> rounding;
    const pil::Comparison c = pil::compare(reference, pil::run_loop(rounding));
    EXPECT_FALSE(c.identical());
    EXPECT_FALSE(c.pend_identical);
    EXPECT_GT(c.pend_differences, 0U);
    EXPECT_GT(c.state_differences, 0U);
    EXPECT_GE(c.first_step, 0);
}

TEST(Pil, ComparisonCountsAShortRun) {
    const pil::Run reference = pil::host_run();
    pil::Run cut = reference;
    cut.steps.resize(70);
    const pil::Comparison c = pil::compare(reference, cut);
    EXPECT_EQ(c.command_differences, 1U);
    EXPECT_EQ(c.state_differences, 4U);
    EXPECT_EQ(c.first_step, 70);
    EXPECT_TRUE(c.pend_identical);
    EXPECT_EQ(c.pend_differences, 0U);
    EXPECT_FALSE(c.identical());
}

TEST(Pil, LineProtocol) {
    EXPECT_EQ(pil::format_sensors({-1, 0, 0x1234}), "ffff 0000 1234\n");
    EXPECT_EQ(pil::format_sensors({-32768, 32767, -10}), "8000 7fff fff6\n");

    pil::Reply reply{};
    ASSERT_TRUE(pil::parse_reply("8000 7fff 0000 ffff 0e0c\n", reply));
    EXPECT_EQ(reply, (pil::Reply{-32768, {32767, 0, -1, 3596}}));

    const char* malformed[] = {
        "8000 7fff 0000 ffff 0e0c",     // no line end
        "8000 7fff 0000 ffff\n",        // a field short
        "8000 7fff 0000 ffff 0e0C\n",   // upper-case digit
        "8000,7fff 0000 ffff 0e0c\n",   // wrong separator
        "8000 7fff 0000 ffff 0e0c \n",  // a byte too many
    };
    for (const char* line : malformed) {
        EXPECT_FALSE(pil::parse_reply(line, reply)) << line;
    }
}

}  // namespace
