#include "map.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "float_rules.h"
#include "judge.h"

namespace study {

double map_angle(int grid, int j) {
    return kMapAngle[0] + (kMapAngle[1] - kMapAngle[0]) * j / (grid - 1);
}

double map_rate(int grid, int i) {
    return kMapRate[0] + (kMapRate[1] - kMapRate[0]) * i / (grid - 1);
}

double MapResult::kept_fraction(std::size_t v) const {
    std::int64_t n = 0;
    for (const std::uint8_t k : kept[v]) {
        n += k;
    }
    return static_cast<double>(n) / static_cast<double>(kept[v].size());
}

MapResult map(const MapOptions& options) {
    MapResult result;
    result.grid = options.grid;
    result.variants = kMapVariants;
    const auto cells =
        static_cast<std::size_t>(options.grid) * static_cast<std::size_t>(options.grid);
    for (auto& k : result.kept) {
        k.assign(cells, 0);
    }
    std::atomic<int> next_row{0};
    std::atomic<int> rows_done{0};
    std::atomic<std::int64_t> steps{0};
    const auto work = [&] {
        std::int64_t my_steps = 0;
        for (int i = next_row++; i < options.grid; i = next_row++) {
            for (int j = 0; j < options.grid; ++j) {
                Scenario s = options.base;
                s.initial[0] = map_angle(options.grid, j);
                s.initial[2] = map_rate(options.grid, i);
                const std::size_t cell =
                    static_cast<std::size_t>(i) * static_cast<std::size_t>(options.grid) +
                    static_cast<std::size_t>(j);
                for (std::size_t v = 0; v < kMapVariants.size(); ++v) {
                    s.controller = kMapVariants[v];
                    std::int32_t ran = 0;
                    const Verdict verdict =
                        simulate(s, true, [&](const auto& r) { ran = r.k + 1; });
                    my_steps += ran;
                    result.kept[v][cell] = verdict.kept ? 1 : 0;
                }
            }
            ++rows_done;
        }
        steps += my_steps;
    };
    std::vector<std::thread> workers;
    for (unsigned t = 1; t < options.threads; ++t) {
        workers.emplace_back(work);
    }
    if (options.progress) {
        // Shown at least once, however soon the rows are done.
        std::thread progress([&] {
            do {
                std::fprintf(stderr, "\rmap: %3d%% of %d rows", 100 * rows_done / options.grid,
                             options.grid);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            } while (rows_done < options.grid);
            std::fprintf(stderr, "\r%40s\r", "");
        });
        work();
        for (std::thread& t : workers) {
            t.join();
        }
        progress.join();
    } else {
        work();
        for (std::thread& t : workers) {
            t.join();
        }
    }
    result.steps = steps;
    return result;
}

void write_map(std::FILE* out, const MapResult& result) {
    std::fprintf(out, "# initial angle, initial angle rate, then kept (1) or lost (0) by:");
    for (const Variant v : result.variants) {
        std::fprintf(out, " %s", variant_name(v));
    }
    std::fprintf(out, "\n");
    for (int i = 0; i < result.grid; ++i) {
        for (int j = 0; j < result.grid; ++j) {
            const std::size_t cell =
                static_cast<std::size_t>(i) * static_cast<std::size_t>(result.grid) +
                static_cast<std::size_t>(j);
            std::fprintf(out, "%.6f %.6f", map_angle(result.grid, j), map_rate(result.grid, i));
            for (const auto& kept : result.kept) {
                std::fprintf(out, " %d", kept[cell]);
            }
            std::fprintf(out, "\n");
        }
        std::fprintf(out, "\n");
    }
}

void print_map(std::FILE* out, const MapOptions& options, const MapResult& result) {
    std::fprintf(out,
                 "map: reference %g, %d x %d initial states, angle %g..%g, angle rate %g..%g, "
                 "%d steps each\n\n",
                 options.base.reference, result.grid, result.grid, kMapAngle[0], kMapAngle[1],
                 kMapRate[0], kMapRate[1], options.base.steps);
    std::fprintf(out, "%-16s %8s\n", "controller", "kept");
    for (std::size_t v = 0; v < result.variants.size(); ++v) {
        std::fprintf(out, "%-16s %7.2f%%\n", variant_name(result.variants[v]),
                     100.0 * result.kept_fraction(v));
    }
}

}  // namespace study
