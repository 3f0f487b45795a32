// Runs the loops of design files of any shape but the program's form and prints the exact bit
// pattern of everything pend_study run --design computes from them, one line per item, so that
// two builds can be compared byte for byte: the design as read (the controller's counts and
// scales, quantized from its gains; the plant as run, a continuous one after its zero-order
// hold; the unstable modes the judge watches), then for each controller and reference every
// step of the run and its verdict.
//
// Lines, each a tag and fields separated by one space (doubles and counts as hexadecimal bit
// patterns):
//   D FILE n m p k                       a design and its shape
//   K state_scale output_scale A.. B.. C.. D..   the controller's counts, row-major
//   A|B|C|PD v..                         the plant's discrete A, B, C, D, row-major
//   M |lambda| re im w_re.. w_im.. |w.b_j|..   each unstable mode
//   R CONTROLLER REFERENCE STEPS         a run
//   S t q.. s.. state.. commands.. drives.. y.. x..   a step, after it
//   V kept lost_by step not_finite_from  the run's verdict
//
// Usage: design_trace FILE...   Exit status 2 (one line) when a file is not a design it takes.
#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "design.h"
#include "design_file.h"
#include "judge.h"
#include "scenario.h"
#include "scenario_loop.h"

namespace {

using study::Variant;

void field(double v) {
    std::printf(" %016" PRIx64, std::bit_cast<std::uint64_t>(v));
}
void field(q15 v) {
    std::printf(" %04x", static_cast<unsigned>(static_cast<std::uint16_t>(v)));
}
void field(std::int32_t v) {
    std::printf(" %08" PRIx32, static_cast<std::uint32_t>(v));
}
template <class Values>
void fields(const Values& values) {
    for (const auto v : values) {
        field(v);
    }
}

void print_design(const std::string& file, const study::Design& d) {
    const study::Shape s = d.shape();
    std::printf("D %s %zu %zu %zu %zu\n", file.c_str(), s.states, s.drives, s.sensors,
                s.controller_states);
    const study::ControllerTables& t = d.controller;
    const std::size_t k = s.controller_states;
    const std::size_t p = s.sensors;
    const std::size_t m = s.drives;
    const std::size_t n = s.states;
    // Each row's scale: the state rows' (a static gain's one number), then the commands'.
    std::printf("K");
    fields(std::span(t.state_scale).first(std::max<std::size_t>(k, 1)));
    fields(std::span(t.output_scale).first(m));
    fields(std::span(t.a).first(k * k));
    fields(std::span(t.b).first(k * p));
    fields(std::span(t.c).first(m * k));
    fields(std::span(t.d).first(m * p));
    std::printf("\n");
    const study::PlantTables& plant = d.plant;
    const auto row = [](const char* tag, std::span<const double> values) {
        std::printf("%s", tag);
        fields(values);
        std::printf("\n");
    };
    row("A", std::span(plant.a).first(n * n));
    row("B", std::span(plant.b).first(n * m));
    row("C", std::span(plant.c).first(p * n));
    row("PD", std::span(plant.d).first(p * m));
    for (const study::PlantMode& mode : d.modes) {
        std::printf("M");
        field(mode.magnitude);
        field(mode.lambda_re);
        field(mode.lambda_im);
        fields(mode.w_re);
        fields(mode.w_im);
        fields(mode.drive_gain);
        std::printf("\n");
    }
}

// One run, every step's record, to its end (no early stop: the steps after a loss are bits too).
void print_run(const std::shared_ptr<const study::Design>& d, Variant controller, double reference,
               std::int32_t steps) {
    study::Scenario s;
    s.design = d;
    s.controller = controller;
    s.reference = reference;
    s.initial = d->initial;
    s.steps = steps;
    std::printf("R %s", study::variant_name(controller));
    field(reference);
    std::printf(" %" PRId32 "\n", steps);
    const study::Verdict v = study::with_any_loop(s, [&](auto& loop) {
        study::Judge judge(s);
        for (std::int32_t j = 0; j < steps; ++j) {
            const auto r = loop.step();
            std::printf("S");
            field(r.t);
            fields(r.q);
            fields(r.s);
            fields(r.state);
            fields(r.commands);
            fields(r.drives);
            fields(r.y);
            fields(r.x);
            std::printf("\n");
            static_cast<void>(judge.observe(r));
        }
        return judge.verdict();
    });
    std::printf("V %d %s %" PRId32 " %" PRId32 "\n", v.kept ? 1 : 0, study::lost_by_key(v.by),
                v.step, v.not_finite_from);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: design_trace FILE...\n");
        return 2;
    }
    // A reference each loop keeps, and one past the motor's full scale (its wrap cliff) at which
    // the ball is lost beyond recovery under wrap.
    constexpr double kReferences[] = {1.0, 2.5};
    constexpr std::int32_t kSteps = 300;
    for (int i = 1; i < argc; ++i) {
        std::shared_ptr<const study::Design> d;
        try {
            d = std::make_shared<const study::Design>(study::read_design(argv[i]));
        } catch (const study::DesignError& e) {
            std::fprintf(stderr, "design_trace: %s\n", e.what());
            return 2;
        }
        if (study::has_program_form(*d)) {
            std::fprintf(stderr,
                         "design_trace: %s: runs on the program's loop, which trace covers\n",
                         argv[i]);
            return 2;
        }
        print_design(argv[i], *d);
        for (const Variant controller : study::kVariants) {
            for (const double reference : kReferences) {
                print_run(d, controller, reference, kSteps);
            }
        }
    }
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
}
