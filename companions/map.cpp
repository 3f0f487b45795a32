/*
 * Maps which initial states the controllers of kMapVariants keep, over a square grid of angles and
 * angle rates. map() has threads share the cells through run_lockstep, while a scenario with its
 * own design goes to map_scalar, which hands out whole rows and calls simulate on each cell. Both
 * fill one flag per cell and controller and total the steps run. write_map and print_map turn that
 * result into a data table and a summary.
 */
#include "map.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "float_rules.h"
#include "judge.h"
#include "lockstep.h"

namespace study {

// Both ends of the range are grid points, so there are grid - 1 intervals and grid must be at
// least 2. With grid 5, j = 2 lies 2/4 of the way, at the middle.
double map_angle(int grid, int j) {
    return kMapAngle[0] + (kMapAngle[1] - kMapAngle[0]) * j / (grid - 1);
}

double map_rate(int grid, int i) {
    return kMapRate[0] + (kMapRate[1] - kMapRate[0]) * i / (grid - 1);
}

double MapResult::kept_fraction(std::size_t v) const {
    std::int64_t n = 0;
    // The flags are 0 or 1, so their sum is the number of kept cells.
    for (const std::uint8_t k : kept[v]) {
        n += k;
    }
    return static_cast<double>(n) / static_cast<double>(kept[v].size());
}

namespace {

// Cell i of the map for one controller: rate row i / grid, angle column i % grid.
Scenario map_cell(const MapOptions& options, Variant v, std::size_t i) {
    const auto grid = static_cast<std::size_t>(options.grid);
    Scenario s = options.base;
    // With grid 5, cell 13 takes angle column 13 % 5 = 3 and rate row 13 / 5 = 2. map_scalar and
    // write_map compute the same index as row * grid + column, so the three must change together.
    s.initial[0] = map_angle(options.grid, static_cast<int>(i % grid));
    s.initial[2] = map_rate(options.grid, static_cast<int>(i / grid));
    s.controller = v;
    return s;
}

MapResult empty_result(const MapOptions& options) {
    MapResult result;
    result.grid = options.grid;
    result.variants = kMapVariants;
    const auto cells =
        static_cast<std::size_t>(options.grid) * static_cast<std::size_t>(options.grid);
    for (auto& k : result.kept) {
        // Sized in full here, so threads later write single elements and never resize a shared
        // vector.
        k.assign(cells, 0);
    }
    return result;
}

// Runs work on options.threads threads (the calling one among them); with options.progress, a
// progress line shows done() percent until all have finished.
template <class Work, class Done>
void run_threads(const MapOptions& options, const Work& work, const Done& done) {
    std::atomic<bool> finished{false};
    std::thread progress;
    if (options.progress) {
        // Shown at least once, however soon the work is done.
        progress = std::thread([&] {
            do {
                std::fprintf(stderr, "\rmap: %3d%% of %d rows", done(), options.grid);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            } while (!finished);
            std::fprintf(stderr, "\r%40s\r", "");
        });
    }
    std::vector<std::thread> workers;
    // Starts at 1 because the calling thread is a worker too; with threads at 0 or 1 it does all
    // the work alone.
    for (unsigned t = 1; t < options.threads; ++t) {
        // Each thread gets a copy of work, but the callers' lambdas capture by reference, so the
        // copies share the same counters and result.
        workers.emplace_back(work);
    }
    work();
    for (std::thread& t : workers) {
        t.join();
    }
    // Set only after every worker has joined, or the progress line would stop early. The progress
    // thread uses this function's locals by reference, so it must be joined before the return;
    // that can wait out its 200 ms sleep.
    finished = true;
    if (progress.joinable()) {
        progress.join();
    }
}

// The map's cells of one controller as lockstep cells; counts the steps its runs took.
class MapCells : public Cells {
public:
    // Each thread builds its own MapCells, so steps_ needs no atomic. The kept vector is shared,
    // but its bytes are separate objects, so threads finishing different cells don't conflict.
    MapCells(const MapOptions& options, Variant v, std::vector<std::uint8_t>& kept)
        : options_(options), variant_(v), kept_(kept) {}
    [[nodiscard]] Scenario scenario(std::size_t i) const override {
        return map_cell(options_, variant_, i);
    }
    void finish(std::size_t i, const RunEnd& end) override {
        kept_[i] = end.verdict.kept ? 1 : 0;
        steps_ += end.steps;
    }
    [[nodiscard]] std::int64_t steps() const { return steps_; }

private:
    const MapOptions& options_;
    Variant variant_;
    std::vector<std::uint8_t>& kept_;
    std::int64_t steps_ = 0;
};

}  // namespace

MapResult map(const MapOptions& options) {
    if (options.base.design) {
        return map_scalar(options);  // the lanes step the program's design only
    }
    MapResult result = empty_result(options);
    const std::size_t cells = result.kept[0].size();
    // The counters hold atomics, which can't be copied, so each is constructed in place. The list
    // needs one initializer for each entry of kMapVariants.
    std::array<CellCounter, kMapVariants.size()> counters{CellCounter(cells), CellCounter(cells),
                                                          CellCounter(cells)};
    std::atomic<std::int64_t> steps{0};
    // Each thread runs its lanes on every controller in turn, sharing each one's cells.
    const auto work = [&] {
        std::int64_t my_steps = 0;
        for (std::size_t v = 0; v < kMapVariants.size(); ++v) {
            MapCells c(options, kMapVariants[v], result.kept[v]);
            run_lockstep(kMapVariants[v], counters[v], c);
            my_steps += c.steps();
        }
        // One atomic addition per thread, after all its runs, keeps the shared total out of the
        // stepping.
        steps += my_steps;
    };
    // The share of the cells taken by some thread.
    const auto done = [&] {
        std::size_t taken = 0;
        for (const CellCounter& c : counters) {
            // Capped at cells, so a counter that has run past the end can't push the share over
            // 100.
            taken += std::min(c.next.load(std::memory_order_relaxed), cells);
        }
        // Three controllers of 100 cells with 100, 50 and 0 taken give 100 * 150 / 300 = 50. Cells
        // count when taken, so 100 can show while the last runs are still going.
        return static_cast<int>(100 * taken / (counters.size() * cells));
    };
    run_threads(options, work, done);
    result.steps = steps;
    return result;
}

MapResult map_scalar(const MapOptions& options) {
    MapResult result = empty_result(options);
    std::atomic<int> next_row{0};
    std::atomic<int> rows_done{0};
    std::atomic<std::int64_t> steps{0};
    const auto work = [&] {
        std::int64_t my_steps = 0;
        // The atomic increment gives each row to one thread; a thread stops at the first number
        // not below grid.
        for (int i = next_row++; i < options.grid; i = next_row++) {
            for (int j = 0; j < options.grid; ++j) {
                const std::size_t cell =
                    static_cast<std::size_t>(i) * static_cast<std::size_t>(options.grid) +
                    static_cast<std::size_t>(j);
                for (std::size_t v = 0; v < kMapVariants.size(); ++v) {
                    std::int32_t ran = 0;
                    // The callback overwrites ran at each step it sees, leaving the last step's
                    // number plus one, so a run cut short adds only the steps it took.
                    const Verdict verdict = simulate(map_cell(options, kMapVariants[v], cell), true,
                                                     [&](const auto& r) { ran = r.k + 1; });
                    my_steps += ran;
                    result.kept[v][cell] = verdict.kept ? 1 : 0;
                }
            }
            // Counted after the whole row, unlike next_row, so the percentage shows finished rows.
            ++rows_done;
        }
        steps += my_steps;
    };
    run_threads(options, work, [&] { return 100 * rows_done / options.grid; });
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
        // The blank line separates the blocks of equal angle rate, the layout gnuplot reads as a
        // grid.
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
