// make pil DESIGN=FILE's host side: the loop of a design file (its controller tables, its sensor
// and drive conversions, its plant), with the controller behind a link, and the host's own run of
// the same loop, the reference the target must match.
#pragma once

#include <array>
#include <string>

#include "design.h"
#include "design_loop.h"
#include "pil.h"
#include "table_plant.h"

namespace pil {

// The design in the file at path, as the firmware computes it: its Controller::update floors and
// wraps, and its kernel refuses at compile time a row whose sum could leave int32. Throws
// study::DesignError (one line, naming the file) for a bad file, another arithmetic or such a row.
[[nodiscard]] study::Design firmware_design(const std::string& path);
// The same checks on a design already read; name is its file.
void check_firmware_design(const study::Design& design, const std::string& name);

// The design's closed loop with the controller behind link: the host's plant on the design's
// tables and the design's conversions make the sensor counts and the drive.
template <class Link>
[[nodiscard]] Run run_loop(Link& link, const study::Design& design) {
    using L = loop::Loop<LinkedController<Link>, loop::WrappedCounts, study::DesignConversions,
                         TablePlant>;
    return record_run(L(loop::kReference, LinkedController<Link>(link),
                        TablePlant(design.plant, std::array<double, Plant::kStates>{}),
                        study::conversions_of(design)));
}

// The host's run of the design's loop: the controller on the design's tables at run time
// (TableController, the firmware's arithmetic), the same plant and conversions.
[[nodiscard]] Run host_run(const study::Design& design);

}  // namespace pil
