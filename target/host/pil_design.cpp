#include "pil_design.h"

#include <cstdio>

#include "design_file.h"

namespace pil {

study::Design firmware_design(const std::string& path) {
    study::Design design = study::read_design(path);
    check_firmware_design(design, path);
    return design;
}

void check_firmware_design(const study::Design& design, const std::string& name) {
    if (const int row = study::row_that_may_overflow(design.controller); row >= 0) {
        const auto i = static_cast<std::size_t>(row);
        throw study::DesignError(
            name + ": " + study::row_name(design.controller, i) +
            ": its sum of |entries| x 32768, " +
            std::to_string(study::largest_row_sum(design.controller, i)) +
            ", could leave int32 (the kernel's compile-time bound refuses it): run pend_study "
            "scale on it, whose proposal keeps every row within int32");
    }
}

ReplyShape reply_shape(const study::Design& design) {
    return ReplyShape{design.controller.outputs, design.controller.states};
}

std::string design_line_text(const study::AnyRecord<q15>& r) {
    // The time, then each output, "%lf" each with one space between, and CR LF: the form of
    // pend_study run's history (the program's line for its three outputs).
    return printed_text([&](std::FILE* out) {
        std::fprintf(out, "%lf", r.t);
        for (const double v : r.y) {
            std::fprintf(out, " %lf", v);
        }
        std::fprintf(out, "\r\n");
    });
}

namespace {

// The host's controller computes with the design's arithmetic, as the firmware built for it does.
template <Overflow O>
Run host_run_with(const study::Design& design) {
    if (design.rounding == Rounding::floor) {
        return run_design_loop(design, study::AnyController<O, Rounding::floor>(design.controller));
    }
    return run_design_loop(design, study::AnyController<O, Rounding::nearest>(design.controller));
}

}  // namespace

Run host_run(const study::Design& design) {
    return design.overflow == Overflow::wrap ? host_run_with<Overflow::wrap>(design)
                                             : host_run_with<Overflow::saturate>(design);
}

}  // namespace pil
