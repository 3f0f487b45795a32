// The study's map against the program's loop: its cost per loop step (goal: within 1.5x of one
// step of the program's loop) and its speed-up from one thread to all (goal: at least 0.7 x the
// thread count). Both are wall-clock figures, taken on the best of several repetitions: each is
// printed beside its goal with met or missed, and never fails the run, since a busy machine can
// miss either goal with no change to the code.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "loop_step.h"
#include "study.h"

namespace {

const unsigned kAllThreads = study::available_cores();

// One step of the program's loop, as in the loop-step benchmark.
BENCHMARK(loop_step_benchmark)->Name("BM_ProgramLoopStep");

study::MapOptions map_options(unsigned threads) {
    study::MapOptions o;
    o.grid = 61;
    o.base.steps = 1000;
    o.threads = threads;
    return o;
}

// The map with the given number of threads; time per loop step in the counter.
void BM_Map(benchmark::State& state) {
    const study::MapOptions o = map_options(static_cast<unsigned>(state.range(0)));
    std::int64_t steps = 0;
    for (auto _ : state) {
        const study::MapResult r = study::map(o);
        steps += r.steps;
        benchmark::DoNotOptimize(r.kept[0].data());
    }
    state.counters["per_step"] = benchmark::Counter(
        static_cast<double>(steps), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Map)->Arg(1)->Arg(kAllThreads)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps the best real time of each benchmark over the repetitions.
class BestOf : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            const std::string name = r.benchmark_name();
            double seconds = r.real_accumulated_time / static_cast<double>(r.iterations);
            const auto it = r.counters.find("per_step");
            if (it != r.counters.end()) per_step_[name] = best(per_step_, name, it->second.value);
            best_[name] = best(best_, name, seconds);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    static double best(const std::map<std::string, double>& m, const std::string& k, double v) {
        const auto it = m.find(k);
        return it == m.end() ? v : std::min(it->second, v);
    }
    std::map<std::string, double> best_;
    std::map<std::string, double> per_step_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    BestOf reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::string one = "BM_Map/1/real_time";
    const std::string all = "BM_Map/" + std::to_string(kAllThreads) + "/real_time";
    const double loop_step = reporter.best_["BM_ProgramLoopStep"];
    const double map_step = reporter.per_step_[one];
    const double speedup = reporter.best_[one] / reporter.best_[all];
    const bool cost_met = map_step <= 1.5 * loop_step;
    const bool speedup_met = speedup >= 0.7 * kAllThreads;
    std::printf("\nwall clock, not a gate:\n");
    std::printf(
        "map cost per loop step  %6.1f ns, program's loop step %6.1f ns: %.2fx  "
        "(goal at most 1.5x)  %s\n",
        map_step * 1e9, loop_step * 1e9, map_step / loop_step, cost_met ? "met" : "missed");
    std::printf("map speed-up, 1 to %u threads: %.2fx  (goal at least %.2fx)  %s\n", kAllThreads,
                speedup, 0.7 * kAllThreads, speedup_met ? "met" : "missed");
    return 0;
}
