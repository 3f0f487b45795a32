/*
 * Answers two questions about a controller's tables from the same row sums: tables_refusal says as
 * text why they would be refused, and print_tables_json reports every row's sum, without refusing
 * any itself.
 */
#include "tables_json.h"

#include "json.h"
#include "loop_json.h"
#include "scale.h"

namespace study {

std::string tables_refusal(const Design& d, const std::string& path) {
    const int row = row_that_may_overflow(d.controller);
    // A negative index stands for no such row, so the cast below sees only a real one.
    if (row < 0) {
        return {};
    }
    const auto i = static_cast<std::size_t>(row);
    return "--design: " + path + ": " + row_name(d.controller, i) +
           ": its sum of |entries| x 32768, " + std::to_string(largest_row_sum(d.controller, i)) +
           ", could leave int32 (the kernel's compile-time bound refuses it): run pend_study "
           "scale on it, whose proposal keeps every row within int32";
}

void print_tables_json(std::FILE* out, const DesignSource& source,
                       const std::shared_ptr<const Design>& design, const Design& d,
                       const std::string& file, const std::string& sha256) {
    JsonWriter w(out);
    w.begin_object();
    w.key("command").string("tables");
    // The scenario takes `design` as given, null included, while the arithmetic and the rows come
    // from `d`, which holds the tables in both cases.
    Scenario s;
    s.design = design;
    s.controller = variant_of(d);
    loop_json(w, source, s, true);
    w.key("file");
    file.empty() ? w.null() : w.string(file);
    w.key("sha256");
    file.empty() ? w.null() : w.string(sha256);
    w.key("int32_max").integer(static_cast<std::int64_t>(kInt32Max));
    w.key("rows").begin_array();
    for (std::size_t i = 0; i < controller_rows(d); ++i) {
        const std::int64_t sum = largest_row_sum(d.controller, i);
        w.begin_object();
        w.key("row").string(row_name(d.controller, i));
        w.key("largest_sum").integer(sum);
        // A sum of 1073741824, half of 2^31, shows as about 50; above 100 the sum is past int32.
        w.key("of_int32_percent").number(100.0 * static_cast<double>(sum) / kInt32Max);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    w.finish();
}

}  // namespace study
