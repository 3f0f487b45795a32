// The study's map on one thread, scalar or in lockstep lanes (on a named Highway target), for an
// instruction count per loop step under callgrind: unlike time, the count is the same on every
// run of the same binary on the same lanes.
//
// Usage: map_icount scalar [DESIGN] | map_icount lockstep TARGET [DESIGN]. Without a design it
// maps the program's loop; with a design file of another shape, the reference against its first
// state. Prints "steps N on LANES"; exits 77 when the CPU cannot run TARGET, the design has
// the program's shape (the map of the program's loop counts it) or, asked for lanes, the lanes
// do not step the design (its map would run on the scalar loop, which `scalar` counts).
#include <cstdio>
#include <cstring>
#include <memory>

#include "design_file.h"
#include "lockstep.h"
#include "map.h"

namespace {

// Half the range of the first sensor that reads state 0, else 1: a spread of starts from kept
// to lost.
double first_state_spread(const study::Design& d) {
    for (std::size_t c = 0; c < d.plant.outputs; ++c) {
        if (d.plant.c[d.plant.states * c] != 0.0) {
            return 0.5 * d.sensor_range[c];
        }
    }
    return 1.0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool lockstep = argc > 1 && std::strcmp(argv[1], "lockstep") == 0;
    const int design_arg = lockstep ? 3 : 2;
    if (lockstep && argc > 2) {
        bool found = false;
        for (const std::int64_t t : study::lockstep_targets()) {
            if (std::strcmp(study::lockstep_target_name(t), argv[2]) == 0) {
                study::use_lockstep_target(t);
                found = true;
            }
        }
        if (!found) {
            std::printf("lanes %s: not on this CPU or not in this build\n", argv[2]);
            return 77;
        }
    }
    study::MapOptions o;
    o.grid = 41;
    o.base.steps = 1000;
    o.threads = 1;
    if (argc > design_arg) {
        const auto d = std::make_shared<const study::Design>(study::read_design(argv[design_arg]));
        if (study::has_program_shape(*d)) {
            std::printf("%s: the program's shape\n", argv[design_arg]);
            return 77;
        }
        const double spread = first_state_spread(*d);
        o.grid = 21;
        o.base.design = d;
        o.x = {study::Axis::reference, 0.0, 3.0};
        o.y = {study::Axis::state, -spread, spread, 0, d->state_names[0].c_str()};
        if (lockstep && !study::lanes_step(o.base)) {
            std::printf("%s: not stepped in the lanes\n", argv[design_arg]);
            return 77;
        }
    }
    const study::MapResult r = lockstep ? study::map(o) : study::map_scalar(o);
    std::printf("steps %lld on %s\n", static_cast<long long>(r.steps),
                lockstep ? study::lockstep_target() : "scalar");
    return 0;
}
