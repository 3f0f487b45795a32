// make pil DESIGN=FILE's host side: the loop of a design file of any shape (its controller
// tables, its sensor and drive conversions, its plant), with the controller behind a link, and
// the host's own run of the same loop, the reference the target must match.
#pragma once

#include <algorithm>
#include <array>
#include <string>

#include "any_loop.h"
#include "design.h"
#include "pil.h"

namespace pil {

// The design in the file at path, as the firmware computes it: its Controller::update takes the
// design's overflow and rounding, and its kernel refuses at compile time a row whose sum could
// leave int32. Throws study::DesignError (one line, naming the file) for a bad file or such a row.
[[nodiscard]] study::Design firmware_design(const std::string& path);
// The same checks on a design already read; name is its file.
void check_firmware_design(const study::Design& design, const std::string& name);

// The counts of the firmware's replies for the design: its commands and its controller states.
[[nodiscard]] ReplyShape reply_shape(const study::Design& design);

// A controller computed behind link, in the shape the design's loop (study::AnyLoop) runs:
// update sends the design's sensor counts and keeps the reply's commands and states.
template <class Link>
class LinkedAnyController {
public:
    using Value = q15;
    explicit LinkedAnyController(Link& link) : link_(&link) {}

    void update(const study::Bounded<q15, study::kMaxSensors>& s) {
        const Reply r = link_->exchange(Sensors(s.begin(), s.end()));
        outputs_ = {};
        state_ = {};
        std::copy_n(r.commands.begin(), std::min(r.commands.size(), outputs_.size()),
                    outputs_.begin());
        std::copy_n(r.state.begin(), std::min(r.state.size(), state_.size()), state_.begin());
    }
    [[nodiscard]] const std::array<q15, study::kMaxControllerStates>& state() const {
        return state_;
    }
    [[nodiscard]] const std::array<q15, study::kMaxDrives>& outputs() const { return outputs_; }

private:
    Link* link_;
    std::array<q15, study::kMaxControllerStates> state_{};
    std::array<q15, study::kMaxDrives> outputs_{};
};

// One line of a design's history: the time and every output, as pend_study run --output writes
// it (for the program's three outputs, the program's line).
[[nodiscard]] std::string design_line_text(const study::AnyRecord<q15>& r);

// The design's closed loop (reference loop::kReference from the design's initial state, the
// program's loop::kSteps steps) with controller c: the host's plant on the design's tables and
// the design's conversions make the sensor counts and the drives. A sensor count out of range
// wraps or is clamped as the design's overflow says, as in the study's run of the design.
template <class C>
[[nodiscard]] Run run_design_loop(const study::Design& design, const C& c) {
    const auto line = [](const study::AnyRecord<q15>& r) { return design_line_text(r); };
    if (design.overflow == Overflow::wrap) {
        return record_run(
            study::AnyLoop<C, loop::WrappedCounts>(design, loop::kReference, design.initial, c),
            line);
    }
    return record_run(
        study::AnyLoop<C, loop::ClampedCounts>(design, loop::kReference, design.initial, c), line);
}

// The same with the controller behind link.
template <class Link>
[[nodiscard]] Run run_loop(Link& link, const study::Design& design) {
    return run_design_loop(design, LinkedAnyController<Link>(link));
}

// The host's run of the design's loop: the controller on the design's tables at run time
// (study::AnyController, with the design's overflow and rounding, as the firmware built for it),
// the same plant and conversions.
[[nodiscard]] Run host_run(const study::Design& design);

}  // namespace pil
