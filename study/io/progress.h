// What long work shows while it runs, and the cores it may run on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace study {

// Clears the progress line, when `on`.
void clear_progress(bool on);

// The time left, "M:SS" or "H:MM:SS", for `seconds` (rounded up to a whole second).
[[nodiscard]] std::string clock_text(double seconds);

// A progress line with an estimate of the time left, on stderr when `on`:
//   "what: label  NN%UNIT, about M:SS left"
// drawn at once whenever the label changes and every 200 ms by a thread of its own, and
// cleared when it is destroyed. The estimate is the time so far scaled by the work left, shown
// once a second has passed. Work is counted in any unit (steps, rows) against `total`;
// `unit` follows the share, such as " of 201 rows". advance and label may be called from any
// thread.
class Progress {
public:
    Progress(bool on, std::string what, std::int64_t total, std::string unit = "");
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    ~Progress();

    void advance(std::int64_t work) { done_.fetch_add(work, std::memory_order_relaxed); }
    void label(const std::string& text);

private:
    void draw();  // under mutex_

    bool on_;
    std::string what_;
    std::int64_t total_;
    std::string unit_;
    std::string label_;
    std::atomic<std::int64_t> done_{0};
    std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::thread ticker_;
};

// Work loops count their steps for the progress line in batches of this many (a mask: step k
// ends a batch when (k & kProgressEvery) == kProgressEvery).
inline constexpr std::int32_t kProgressEvery = 4095;

// The cores this process may run on (its CPU affinity where the system has one), at least 1.
[[nodiscard]] unsigned available_cores();

// The seconds a loop step takes here, for the estimate of long work before it starts: `work()`
// runs `steps` loop steps, timed once.
template <class Work>
[[nodiscard]] double seconds_per_step(double steps, Work&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / steps;
}

}  // namespace study
