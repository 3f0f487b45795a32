// The study's map on one thread, scalar or in lockstep lanes (on a named Highway target), for an
// instruction count per loop step under callgrind: unlike time, the count is the same on every
// run of the same binary on the same lanes.
//
// Usage: map_icount scalar | map_icount lockstep [TARGET]. Prints "steps N on LANES"; exits 77
// when the CPU cannot run TARGET.
#include <cstdio>
#include <cstring>

#include "lockstep.h"
#include "map.h"

int main(int argc, char** argv) {
    const bool lockstep = argc > 1 && std::strcmp(argv[1], "lockstep") == 0;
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
    const study::MapResult r = lockstep ? study::map(o) : study::map_scalar(o);
    std::printf("steps %lld on %s\n", static_cast<long long>(r.steps),
                lockstep ? study::lockstep_target() : "scalar");
    return 0;
}
