#include "progress.h"

#include <cstdio>
#include <string>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

#include "scenario.h"

namespace study {

void show_progress(bool on, const char* what, Variant v) {
    if (on) {
        std::fprintf(stderr, "\r%-60s", (std::string(what) + ": " + variant_name(v)).c_str());
    }
}

void clear_progress(bool on) {
    if (on) {
        std::fprintf(stderr, "\r%60s\r", "");
    }
}

unsigned available_cores() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

}  // namespace study
