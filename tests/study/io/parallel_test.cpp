// parallel_for: every task once, on no more threads than asked (the calling thread among them)
// and no more than there are tasks.
#include "parallel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

struct Ran {
    std::vector<int> times;
    std::set<std::thread::id> threads;
};

// Each task takes a millisecond, so that any thread started would take some of them.
Ran run(std::size_t tasks, unsigned threads) {
    Ran ran;
    ran.times.assign(tasks, 0);
    std::mutex m;
    study::parallel_for(tasks, threads, [&](std::size_t i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::lock_guard<std::mutex> lock(m);
        ++ran.times[i];
        ran.threads.insert(std::this_thread::get_id());
    });
    return ran;
}

TEST(ParallelFor, EveryTaskOnceOnAtMostTheThreadsAsked) {
    struct Case {
        std::size_t tasks;
        unsigned threads;
        std::size_t most_threads;
    };
    for (const Case& c : {Case{40, 1, 1}, Case{40, 3, 3}, Case{2, 8, 2}, Case{0, 4, 1}}) {
        const Ran ran = run(c.tasks, c.threads);
        EXPECT_EQ(ran.times, std::vector<int>(c.tasks, 1)) << c.tasks << " on " << c.threads;
        EXPECT_LE(ran.threads.size(), c.most_threads) << c.tasks << " on " << c.threads;
    }
    // One thread asked: the calling thread alone.
    const Ran alone = run(20, 1);
    EXPECT_EQ(alone.threads, (std::set<std::thread::id>{std::this_thread::get_id()}));
}

}  // namespace
