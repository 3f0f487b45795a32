// What long work shows while it runs, and the cores it may run on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace study {

// Clears the progress line on `out` (standard error), when `on`.
void clear_progress(bool on, std::FILE* out = stderr);

// The time left, "M:SS" or "H:MM:SS", for `seconds` (rounded up to a whole second; at most
// 10^12 seconds, and 0 for a negative or NaN value).
[[nodiscard]] std::string clock_text(double seconds);

// The progress line's text once `done` of `total` (taken as at least 1) is done, `elapsed`
// seconds in: "what: label  NN%UNIT, about M:SS left". The share is rounded down to a whole
// percent (and is at most 100%); the estimate, the time so far scaled by the work left, is
// shown once a second has passed and some work is done; no label, no "label  ".
[[nodiscard]] std::string progress_text(const std::string& what, const std::string& label,
                                        std::int64_t done, std::int64_t total,
                                        const std::string& unit, double elapsed);

// Where a progress line reads the time: the steady clock, or a test's.
using ProgressClock = std::function<std::chrono::steady_clock::time_point()>;

// What a caller other than a terminal watches of long work (a binding's progress callback): the
// work done of its total, as the progress line counts them, and a request to stop, after which
// the work that heeds it ends as soon as it can, its results then partial.
struct ProgressWatch {
    std::atomic<std::int64_t> done{0};
    std::atomic<std::int64_t> total{0};
    std::atomic<bool> stop{false};
    [[nodiscard]] bool stopping() const { return stop.load(std::memory_order_relaxed); }
};

// A progress line with an estimate of the time left (progress_text), on `out` (standard error)
// when `on`, drawn at once whenever the label changes and every 200 ms by a thread of its own,
// and cleared when it is destroyed. Work is counted in any unit (steps, rows) against `total`;
// `unit` follows the share, such as " of 201 rows". advance and label may be called from any
// thread.
class Progress {
public:
    Progress(bool on, std::string what, std::int64_t total, std::string unit = "",
             ProgressClock clock = std::chrono::steady_clock::now, std::FILE* out = stderr);
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    ~Progress();

    void advance(std::int64_t work) {
        done_.fetch_add(work, std::memory_order_relaxed);
        if (watch_ != nullptr) {
            watch_->done.fetch_add(work, std::memory_order_relaxed);
        }
    }
    void label(const std::string& text);
    // Also counts the work on `watch` (null: none), its total set to this line's.
    void watch(ProgressWatch* watch) {
        watch_ = watch;
        if (watch_ != nullptr) {
            watch_->total.store(total_, std::memory_order_relaxed);
        }
    }

private:
    void draw();  // under mutex_

    bool on_;
    ProgressClock clock_;
    std::FILE* out_;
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
    ProgressWatch* watch_ = nullptr;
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
