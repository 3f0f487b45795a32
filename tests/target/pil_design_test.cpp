// make pil DESIGN=FILE's host side: the design's loop through a link and the host's reference
// run of it, and the designs the firmware can compute.
#include "pil_design.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "design_file.h"

namespace {

const std::string kProgramFile = std::string(DESIGNS_DIR) + "/program.toml";

// The compile-time Controller behind the link, as the firmware built with the program's tables
// computes it: the run-time tables of the host's reference must give its bits.
TEST(PilDesign, ProgramsDesignIsTheProgramsRun) {
    const study::Design d = pil::firmware_design(kProgramFile);
    const pil::Run reference = pil::host_run();
    const pil::Run run = pil::host_run(d);
    EXPECT_EQ(run.pend, reference.pend);
    ASSERT_EQ(run.steps.size(), reference.steps.size());
    for (std::size_t k = 0; k < run.steps.size(); ++k) {
        EXPECT_EQ(run.steps[k].sensors, reference.steps[k].sensors) << "step " << k;
        EXPECT_EQ(run.steps[k].reply, reference.steps[k].reply) << "step " << k;
    }
}

// Each part of a design's loop that lives on the host (sensor ranges, drive range, reference
// gain, plant) is the design's: the run departs from the program's, and the compile-time
// Controller (the program's tables) behind the link in the design's loop gives, count for count,
// the host's reference run of it.
TEST(PilDesign, TheHostRunsTheDesignsPlantAndConversions) {
    struct Case {
        const char* what;
        std::function<void(study::Design&)> change;
    };
    const Case cases[] = {
        {"angle range", [](study::Design& d) { d.sensor_range[0] = 3.0; }},
        {"position range", [](study::Design& d) { d.sensor_range[1] = 2.5; }},
        {"drive sensor range", [](study::Design& d) { d.sensor_range[2] = 800.0; }},
        {"drive range", [](study::Design& d) { d.drive_range[0] = 900.0; }},
        {"reference gain", [](study::Design& d) { d.reference_gain[0] = -200.0; }},
        {"plant A", [](study::Design& d) { d.plant.a[8] = 1.0; }},
        {"plant B", [](study::Design& d) { d.plant.b[2] = -0.24; }},
        {"plant C", [](study::Design& d) { d.plant.c[5] = 1.01; }},
        {"plant D", [](study::Design& d) { d.plant.d[0] = -0.0004; }},
    };
    const pil::Run program = pil::host_run();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        study::Design d = study::program_design();
        c.change(d);
        pil::HostController host;
        const pil::Run linked = pil::run_loop(host, d);
        const pil::Run reference = pil::host_run(d);
        EXPECT_NE(reference.pend, program.pend);
        EXPECT_EQ(linked.pend, reference.pend);
        ASSERT_EQ(linked.steps.size(), reference.steps.size());
        for (std::size_t k = 0; k < linked.steps.size(); ++k) {
            EXPECT_EQ(linked.steps[k].sensors, reference.steps[k].sensors) << "step " << k;
            EXPECT_EQ(linked.steps[k].reply, reference.steps[k].reply) << "step " << k;
        }
    }
    // The fixture of make pil's test is such a design.
    const study::Design other = pil::firmware_design(FIXTURES_DIR "/pil_other_plant.toml");
    pil::HostController host;
    EXPECT_EQ(pil::run_loop(host, other).pend, pil::host_run(other).pend);
    EXPECT_NE(pil::host_run(other).pend, program.pend);
}

// The firmware is built with the design's overflow and rounding, and the host's reference run
// computes with the same: every arithmetic is taken, and each gives its own history. With the
// program's output scale times 16 the command leaves the counts' range, so wrapping and saturating
// differ too.
TEST(PilDesign, TheHostRunsTheDesignsArithmetic) {
    study::Design d = study::program_design();
    d.controller.output_scale[0] *= 16;
    std::vector<std::string> histories;
    for (const Overflow o : {Overflow::wrap, Overflow::saturate}) {
        for (const Rounding r : {Rounding::floor, Rounding::nearest}) {
            d.overflow = o;
            d.rounding = r;
            EXPECT_NO_THROW(pil::check_firmware_design(d, "f.toml"));
            histories.push_back(pil::host_run(d).pend);
        }
    }
    for (std::size_t i = 0; i < histories.size(); ++i) {
        for (std::size_t j = i + 1; j < histories.size(); ++j) {
            EXPECT_NE(histories[i], histories[j]) << "arithmetic " << i << " and " << j;
        }
    }
    // The program's arithmetic is the program's run.
    EXPECT_EQ(pil::host_run(study::program_design()).pend, pil::host_run().pend);
    // The fixture of make pil's test with saturation and rounding to nearest is taken.
    const study::Design saturate = pil::firmware_design(FIXTURES_DIR "/pil_saturate.toml");
    EXPECT_EQ(saturate.overflow, Overflow::saturate);
    EXPECT_EQ(saturate.rounding, Rounding::nearest);
}

// Designs the firmware cannot compute are refused with one line naming the file.
TEST(PilDesign, RefusesWhatTheFirmwareCannotCompute) {
    struct Case {
        const char* what;
        std::function<void(study::Design&)> change;
        std::string message;
    };
    const Case cases[] = {
        {"an output row past int32",
         [](study::Design& d) {
             d.controller.c = {32767, 32767, 32767, 32767};
         },
         "f.toml: output row: its sum of |entries| x 32768, " +
             std::to_string((4 * 32767 + 7233 + 3566 + 1951) * std::int64_t{32768}) +
             ", could leave int32 (the kernel's compile-time bound refuses it): run pend_study "
             "scale on it, whose proposal keeps every row within int32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        study::Design d = study::program_design();
        EXPECT_NO_THROW(pil::check_firmware_design(d, "f.toml"));
        c.change(d);
        try {
            pil::check_firmware_design(d, "f.toml");
            ADD_FAILURE() << "not refused";
        } catch (const study::DesignError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    EXPECT_THROW(static_cast<void>(pil::firmware_design(FIXTURES_DIR "/pil_row_overflow.toml")),
                 study::DesignError);
    EXPECT_THROW(static_cast<void>(pil::firmware_design(FIXTURES_DIR "/no_such.toml")),
                 study::DesignError);
    // A folder is refused as a design the host cannot read (one line and status 2), not as an
    // error of the emulation.
    try {
        static_cast<void>(pil::firmware_design(FIXTURES_DIR));
        ADD_FAILURE() << "read a folder";
    } catch (const study::DesignError& e) {
        EXPECT_EQ(std::string(e.what()),
                  FIXTURES_DIR ": cannot read: a directory, not a regular file");
    }
}

}  // namespace
