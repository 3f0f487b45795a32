/*
 * Reports how much of int32 each controller row could need at worst, as a refusal message, a text
 * table or JSON. All three take their figure from largest_row_sum, so the share printed for a row
 * and the sum quoted when it is refused agree.
 */
#include "tables.h"

#include <cstdint>

#include "float_rules.h"
#include "json.h"
#include "scale.h"

namespace study {

// An empty string means that no row may overflow, so the result serves as both test and message.
// Only the row that row_that_may_overflow returns is named, even if others are too large as well.
std::string refused_tables(const Design& d) {
    const int row = row_that_may_overflow(d.controller);
    if (row < 0) {
        return {};
    }
    const auto i = static_cast<std::size_t>(row);
    return row_name(d.controller, i) + ": its sum of |entries| x 32768, " +
           std::to_string(largest_row_sum(d.controller, i)) +
           ", could leave int32 (the kernel's compile-time bound refuses it): run pend_study "
           "scale on it, whose proposal keeps every row within int32";
}

void print_tables(std::FILE* out, const Design& d, const std::string& output) {
    if (output.empty()) {
        std::fprintf(out, "the controller tables, in no file (--output \"\")\n\n");
    } else {
        std::fprintf(out, "%s: the controller tables\n\n", output.c_str());
    }
    std::fprintf(out, "%-12s %14s %12s\n", "row", "largest |sum|", "of int32");
    for (std::size_t i = 0; i < controller_rows(d); ++i) {
        const std::int64_t s = largest_row_sum(d.controller, i);
        // The share is computed in floating point: a sum of 1073741824 shows as 50.00%.
        std::fprintf(out, "%-12s %14lld %11.2f%%\n", row_name(d.controller, i).c_str(),
                     static_cast<long long>(s), 100.0 * static_cast<double>(s) / kInt32Max);
    }
}

void print_tables_json(std::FILE* out, const DesignSource& source,
                       const std::shared_ptr<const Design>& design, const DesignSource& written) {
    const Design& d = design ? *design : program_design();
    JsonWriter w(out);
    w.begin_object();
    w.key("command").string("tables");
    Scenario s;
    s.design = design;
    // The JSON describes the loop with the design's own arithmetic as its controller.
    s.controller = variant_of(d);
    loop_json(w, source, s, true);
    w.key("file");
    // The file's name decides both this field and the digest, so without a file both are null.
    written.file.empty() ? w.null() : w.string(written.file);
    w.key("sha256");
    written.file.empty() ? w.null() : w.string(written.sha256);
    w.key("int32_max").integer(static_cast<std::int64_t>(kInt32Max));
    w.key("rows").begin_array();
    for (std::size_t i = 0; i < controller_rows(d); ++i) {
        const std::int64_t sum = largest_row_sum(d.controller, i);
        w.begin_object();
        w.key("row").string(row_name(d.controller, i));
        w.key("largest_sum").integer(sum);
        w.key("of_int32_percent").number(100.0 * static_cast<double>(sum) / kInt32Max);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    w.finish();
}

}  // namespace study
