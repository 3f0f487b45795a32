// Writes the data file of a small map, as pend_study map writes it, to standard output, for
// comparison across builds: the lockstep lanes this CPU and build choose decide every cell. It
// first checks the lockstep map against the scalar one, cell for cell and step for step, and
// fails (status 1) on any difference. Its hash is pinned in tools/map_trace.sha256, written by the
// independent model (make pins), which takes the same map: reference 0.9, 31 x 31, 300 steps.
#include <cstdio>

#include "lockstep.h"
#include "map.h"

int main() {
    study::MapOptions o;
    o.grid = 31;
    o.base.steps = 300;
    o.threads = 1;  // qemu-i386 of Debian 12 hangs when a program starts a thread
    const study::MapResult lanes = study::map(o);
    const study::MapResult scalar = study::map_scalar(o);
    if (lanes.kept != scalar.kept || lanes.steps != scalar.steps) {
        std::fprintf(stderr, "map_trace: the lockstep map (%s lanes) differs from the scalar map\n",
                     study::lockstep_target());
        return 1;
    }
    study::write_map(stdout, lanes);
    std::fprintf(stderr, "map_trace: %s lanes, %lld loop steps, same as the scalar map\n",
                 study::lockstep_target(), static_cast<long long>(lanes.steps));
    return 0;
}
