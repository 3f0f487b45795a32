// The study's map, scalar and in lockstep lanes, on one thread and on all: time per loop step and
// loop steps per second, beside their goals. The scalar map's step within 1.5x of one step of the
// program's loop; the lockstep map's step at most 6.5 ns on one core (its goal against a JIT
// compiled loop a user would write is bench/jit_peer.py's, which measures that loop beside the
// map); each map's speed-up from one thread to all at least 0.7 x the thread count. Each figure is
// the best of several repetitions, and each is printed beside its goal with met or missed, never
// failing the run, since a busy machine can miss a goal with no change to the code (the instruction
// counts of bench/map_icount.sh are the deterministic check).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "lockstep.h"
#include "loop_step.h"
#include "map.h"
#include "progress.h"

namespace {

const unsigned kAllThreads = study::available_cores();
constexpr int kGrid = 161;
constexpr std::int32_t kSteps = 1000;

// One step of the program's loop, as in the loop-step benchmark.
BENCHMARK(loop_step_benchmark)->Name("BM_ProgramLoopStep");

study::MapOptions map_options(unsigned threads) {
    study::MapOptions o;
    o.grid = kGrid;
    o.base.steps = kSteps;
    o.threads = threads;
    return o;
}

// The processor time of the whole process, every thread's, in seconds.
double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
    };
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// A map with the given number of threads; in the counters, time per loop step, loop steps per
// second, the processor time per loop step (of all threads) and the share of its threads' time
// the process got the processors for: how a speed-up below the thread count splits into steps
// that each cost more and threads that did not run.
template <study::MapResult (*Map)(const study::MapOptions&)>
void map_benchmark(benchmark::State& state) {
    const study::MapOptions o = map_options(static_cast<unsigned>(state.range(0)));
    std::int64_t steps = 0;
    double cpu = 0.0;
    double wall = 0.0;
    for (auto _ : state) {
        const double cpu0 = process_cpu_seconds();
        const auto wall0 = std::chrono::steady_clock::now();
        const study::MapResult r = Map(o);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        cpu += process_cpu_seconds() - cpu0;
        steps += r.steps;
        benchmark::DoNotOptimize(r.kept[0].data());
    }
    const auto n = static_cast<double>(steps);
    state.counters["per_step"] =
        benchmark::Counter(n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["steps_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
    state.counters["cpu_per_step"] = cpu / n;
    state.counters["cpu_share"] = cpu / (wall * static_cast<double>(o.threads));
}
void BM_MapScalar(benchmark::State& state) {
    map_benchmark<study::map_scalar>(state);
}
void BM_MapLockstep(benchmark::State& state) {
    map_benchmark<study::map>(state);
}
BENCHMARK(BM_MapScalar)->Arg(1)->Arg(kAllThreads)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapLockstep)->Arg(1)->Arg(kAllThreads)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps the best real time of each benchmark over the repetitions.
class BestOf : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration) {
                continue;
            }
            const std::string name = r.benchmark_name();
            const double seconds = r.real_accumulated_time / static_cast<double>(r.iterations);
            const auto it = r.counters.find("per_step");
            if (it != r.counters.end()) {
                if (!per_step_.contains(name) || it->second.value < per_step_[name]) {
                    // The best repetition's figures, side by side.
                    cpu_per_step_[name] = r.counters.at("cpu_per_step").value;
                    cpu_share_[name] = r.counters.at("cpu_share").value;
                }
                per_step_[name] = best(per_step_, name, it->second.value);
            }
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
    std::map<std::string, double> cpu_per_step_;
    std::map<std::string, double> cpu_share_;
};

const char* verdict(bool met) {
    return met ? "met" : "missed";
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The lockstep map on one thread on each other target this CPU runs (the best one is
    // BM_MapLockstep's).
    const std::vector<std::int64_t> targets = study::lockstep_targets();
    for (std::size_t i = 1; i < targets.size(); ++i) {
        const std::int64_t t = targets[i];
        benchmark::RegisterBenchmark(
            (std::string("BM_MapLockstep_") + study::lockstep_target_name(t)).c_str(),
            [t](benchmark::State& state) {
                study::use_lockstep_target(t);
                map_benchmark<study::map>(state);
                study::use_lockstep_target(0);
            })
            ->Arg(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    BestOf reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto name = [](const char* map, unsigned threads) {
        return std::string(map) + "/" + std::to_string(threads) + "/real_time";
    };
    const double loop_step = reporter.best_["BM_ProgramLoopStep"];
    std::printf(
        "\nmap of %d x %d cells, %d steps each, on %u threads; lockstep lanes: %s, %zu "
        "runs at once\n",
        kGrid, kGrid, kSteps, kAllThreads, study::lockstep_target(), study::lockstep_lanes());
    std::printf("%-20s %12s %17s %10s %16s %10s\n", "map", "ns per step", "steps per second",
                "speed-up", "cpu ns per step", "cpu share");
    for (const char* map : {"BM_MapScalar", "BM_MapLockstep"}) {
        for (const unsigned threads : {1U, kAllThreads}) {
            const std::string n = name(map, threads);
            const double step = reporter.per_step_[n];
            const double speedup = reporter.best_[name(map, 1)] / reporter.best_[n];
            std::printf("%-8s %2u thread%-2s %12.2f %17.3g %9.2fx %16.2f %9.0f%%\n",
                        map == std::string("BM_MapScalar") ? "scalar" : "lockstep", threads,
                        threads == 1 ? "" : "s", step * 1e9, 1.0 / step, speedup,
                        reporter.cpu_per_step_[n] * 1e9, 100.0 * reporter.cpu_share_[n]);
        }
    }
    for (std::size_t i = 1; i < targets.size(); ++i) {
        const char* target = study::lockstep_target_name(targets[i]);
        const std::string n = name(("BM_MapLockstep_" + std::string(target)).c_str(), 1);
        const double step = reporter.per_step_[n];
        std::printf("lockstep  1 thread  %12.2f %17.3g %10s %16.2f %9.0f%%  (%s lanes)\n",
                    step * 1e9, 1.0 / step, "-", reporter.cpu_per_step_[n] * 1e9,
                    100.0 * reporter.cpu_share_[n], target);
    }
    const double scalar_step = reporter.per_step_[name("BM_MapScalar", 1)];
    const double lockstep_step = reporter.per_step_[name("BM_MapLockstep", 1)];
    std::printf("\nwall clock, not a gate:\n");
    std::printf(
        "scalar map per loop step %.1f ns, program's loop step %.1f ns: %.2fx  (goal at "
        "most 1.5x)  %s\n",
        scalar_step * 1e9, loop_step * 1e9, scalar_step / loop_step,
        verdict(scalar_step <= 1.5 * loop_step));
    std::printf(
        "lockstep map per loop step on one core %.2f ns: %.2fx the scalar map  (goal at "
        "most 6.5 ns; against the JIT peer: make bench-peer)  %s\n",
        lockstep_step * 1e9, scalar_step / lockstep_step, verdict(lockstep_step <= 6.5e-9));
    for (const char* map : {"BM_MapScalar", "BM_MapLockstep"}) {
        const double speedup =
            reporter.best_[name(map, 1)] / reporter.best_[name(map, kAllThreads)];
        std::printf("%s map speed-up, 1 to %u threads: %.2fx  (goal at least %.2fx)  %s\n",
                    map == std::string("BM_MapScalar") ? "scalar" : "lockstep", kAllThreads,
                    speedup, 0.7 * kAllThreads, verdict(speedup >= 0.7 * kAllThreads));
    }
    return 0;
}
