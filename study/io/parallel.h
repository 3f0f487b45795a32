// Independent tasks on several threads: each task index is taken once, from an atomic counter,
// by whichever thread is free; the calling thread works too. What each task computes must not
// depend on the thread that runs it.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace study {

template <class Task>
void parallel_for(std::size_t tasks, unsigned threads, Task&& task) {
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i = next++; i < tasks; i = next++) {
            task(i);
        }
    };
    std::vector<std::thread> workers;
    for (unsigned t = 1; t < threads && t < tasks; ++t) {
        workers.emplace_back(work);
    }
    work();
    for (std::thread& t : workers) {
        t.join();
    }
}

}  // namespace study
