#include "pil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "controller_kernel.h"
#include "pil_support.h"

namespace {

// A target that runs a chosen arithmetic in this process, to stand in for the emulated one.
template <Overflow O, Rounding R>
class VariantTarget {
public:
    VariantTarget() : controller_(std::array<q15, Controller::kStates>{}) {}
    pil::Reply exchange(const pil::Sensors& s) {
        std::array<q15, Controller::kInputs> u{};
        std::copy_n(s.begin(), u.size(), u.begin());
        controller_.update(u);
        return pil::Reply{{controller_.outputs()[0]}, pil::counts_of(controller_.state())};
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
        EXPECT_EQ(run.steps[k].sensors, pil::counts_of(records[k].s)) << "step " << k;
        EXPECT_EQ(run.steps[k].reply.commands, pil::Counts{records[k].command}) << "step " << k;
        EXPECT_EQ(run.steps[k].reply.state, pil::counts_of(records[k].state)) << "step " << k;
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

// Each difference counted where it is, step 0 included: a reply is a command and four states,
// pend.txt is compared byte by byte, and a byte missing or extra counts as differing.
TEST(Pil, ComparisonCountsEachDifference) {
    const pil::Run reference = pil::host_run();
    struct Case {
        const char* what;
        std::size_t step;
        int command;  // added to the command count at step
        int state2;   // added to state 2 at step
        std::size_t commands, states;
    };
    const Case cases[] = {
        {"the command at step 0", 0, 1, 0, 1, 0},
        {"a state at step 0", 0, 0, -1, 0, 1},
        {"both at the last step", 70, 3, 5, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pil::Run run = reference;
        pil::Reply& r = run.steps[c.step].reply;
        r.commands[0] = static_cast<q15>(r.commands[0] + c.command);
        r.state[2] = static_cast<q15>(r.state[2] + c.state2);
        const pil::Comparison d = pil::compare(reference, run);
        EXPECT_EQ(d.steps, 71U);
        EXPECT_EQ(d.command_differences, c.commands);
        EXPECT_EQ(d.state_differences, c.states);
        EXPECT_EQ(d.first_step, static_cast<std::int64_t>(c.step));
        EXPECT_TRUE(d.pend_identical);
        EXPECT_FALSE(d.identical());
    }

    pil::Run run = reference;
    run.steps[5].reply.commands[0] = static_cast<q15>(run.steps[5].reply.commands[0] + 1);
    run.steps[9].reply.state[0] = static_cast<q15>(run.steps[9].reply.state[0] + 1);
    run.steps[9].reply.state[3] = static_cast<q15>(run.steps[9].reply.state[3] + 1);
    run.pend[0] = 'x';
    run.pend[100] = 'y';
    run.pend.resize(run.pend.size() - 3);
    const pil::Comparison d = pil::compare(reference, run);
    EXPECT_EQ(d.command_differences, 1U);
    EXPECT_EQ(d.state_differences, 2U);
    EXPECT_EQ(d.first_step, 5);
    EXPECT_EQ(d.pend_bytes, 2773U);
    EXPECT_EQ(d.pend_differences, 5U);  // two bytes changed, three missing
    EXPECT_FALSE(d.pend_identical);

    // The first difference stays the first when it is at step 0 and others follow.
    run.steps[0].reply.state[1] = static_cast<q15>(run.steps[0].reply.state[1] + 1);
    EXPECT_EQ(pil::compare(reference, run).first_step, 0);
}

using pil_support::printed;

// The table of counts, then the first differing step's replies, host's and target's.
TEST(Pil, PrintShowsTheFirstDifference) {
    const pil::Run reference = pil::host_run();
    const std::string table =
        "compared              items  differing\n"
        "command counts           71          0\n"
        "state counts            284          0\n"
        "pend.txt bytes         2773          0\n";
    EXPECT_EQ(printed(pil::compare(reference, reference), reference, reference), table);

    pil::Run run = reference;
    run.steps[0].reply = pil::Reply{{-5}, {1, -2, 3, 32767}};
    const pil::Reply& host = reference.steps[0].reply;
    char host_line[96];
    std::snprintf(host_line, sizeof host_line, "  host   command %d, state %d %d %d %d\n",
                  host.commands[0], host.state[0], host.state[1], host.state[2], host.state[3]);
    const std::string text = printed(pil::compare(reference, run), reference, run);
    EXPECT_NE(text.find("command counts           71          1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("first difference at step 0:\n" + std::string(host_line) +
                        "  target command -5, state 1 -2 3 32767\n"),
              std::string::npos)
        << text;

    pil::Run cut = reference;
    cut.steps.resize(3);
    EXPECT_NE(
        printed(pil::compare(reference, cut), reference, cut).find("first difference at step 3:\n"),
        std::string::npos);
    EXPECT_NE(printed(pil::compare(reference, cut), reference, cut).find("  target no reply\n"),
              std::string::npos);
}

TEST(Pil, LineProtocol) {
    EXPECT_EQ(pil::format_sensors({-1, 0, 0x1234}), "ffff 0000 1234\n");
    EXPECT_EQ(pil::format_sensors({-32768, 32767, -10}), "8000 7fff fff6\n");

    pil::Reply reply{};
    ASSERT_TRUE(pil::parse_reply("8000 7fff 0000 ffff 0e0c\n", reply));
    EXPECT_EQ(reply, (pil::Reply{{-32768}, {32767, 0, -1, 3596}}));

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

    // A design's shape: its commands first, then its states; the program's line is no reply of
    // another shape, nor one of another shape the program's.
    const std::string five = "8000 7fff 0000 ffff 0e0c\n";
    ASSERT_TRUE(pil::parse_reply(five, reply, pil::ReplyShape{2, 3}));
    EXPECT_EQ(reply, (pil::Reply{{-32768, 32767}, {0, -1, 3596}}));
    ASSERT_TRUE(pil::parse_reply("0001 fffe\n", reply, pil::ReplyShape{2, 0}));
    EXPECT_EQ(reply, (pil::Reply{{1, -2}, {}}));
    EXPECT_FALSE(pil::parse_reply(five, reply, pil::ReplyShape{2, 0}));
    EXPECT_FALSE(pil::parse_reply("0001 fffe\n", reply));
    EXPECT_FALSE(pil::parse_reply("\n", reply, pil::ReplyShape{0, 0}));
    // Twenty counts, the most: 4 commands and 16 states.
    std::string widest;
    for (int f = 0; f < 20; ++f) {
        widest += f < 19 ? "0007 " : "0007\n";
    }
    ASSERT_TRUE(pil::parse_reply(widest, reply, pil::ReplyShape{4, 16}));
    EXPECT_EQ(reply.commands, pil::Counts(4, 7));
    EXPECT_EQ(reply.state, pil::Counts(16, 7));
}

// A comparison of another shape counts its own commands and states, and names them.
TEST(Pil, ComparisonOfAnotherShape) {
    pil::Run reference;
    pil::Run run;
    for (int k = 0; k < 3; ++k) {
        reference.steps.push_back({{1, 2}, pil::Reply{{3, 4}, {}}});
    }
    run = reference;
    run.steps[1].reply.commands[1] = 5;
    const pil::Comparison c = pil::compare(reference, run);
    EXPECT_EQ(c.command_counts, 6U);
    EXPECT_EQ(c.state_counts, 0U);
    EXPECT_EQ(c.command_differences, 1U);
    EXPECT_EQ(c.first_step, 1);
    const std::string text = printed(c, reference, run);
    EXPECT_NE(text.find("command counts            6          1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  host   commands 3 4\n  target commands 3 5\n"), std::string::npos)
        << text;
    // A reply short of counts differs in each it lacks.
    run.steps[2].reply.commands.pop_back();
    EXPECT_EQ(pil::compare(reference, run).command_differences, 2U);
}

}  // namespace
