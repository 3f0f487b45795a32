/*
 * Keeps one status line up to date from a counter of finished work, and finds how many cores the
 * process may use. Work is added to an atomic count without locking, while the label, the stop
 * flag and all drawing share one mutex. The constructor draws once and starts a ticker thread that
 * redraws until the destructor stops it. Drawing and clearing also tell the interrupt handler
 * whether a line is up.
 */
#include "progress.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

#include "float_rules.h"
#include "output_file.h"

namespace study {

// The 60 blanks match the width draw() pads to, and the second \r leaves the cursor at the start
// of the line.
void clear_progress(bool on, std::FILE* out) {
    if (on) {
        std::fprintf(out, "\r%60s\r", "");
        set_progress_line_up(false);
    }
}

std::string clock_text(double seconds) {
    // Bounded before the conversion, which is undefined past long long (NaN is taken as 0).
    constexpr double kLongest = 1e12;
    const auto s = static_cast<long long>(
        std::ceil(seconds > 0.0 ? (seconds < kLongest ? seconds : kLongest) : 0.0));
    char text[32];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    }
    return text;
}

std::string progress_text(const std::string& what, const std::string& label, std::int64_t done,
                          std::int64_t total, const std::string& unit, double elapsed) {
    // With part held within 0..whole and whole at least 1, the share stays in 0..1. For example,
    // 50 of 201 after 10 s gives 24% and 10 * 151 / 50 = 30.2 s, shown as 0:31.
    const std::int64_t whole = total > 0 ? total : 1;
    const std::int64_t part = done < 0 ? 0 : (done < whole ? done : whole);
    const double share = static_cast<double>(part) / static_cast<double>(whole);
    std::string line = what + ": " + (label.empty() ? "" : label + "  ") +
                       std::to_string(static_cast<int>(100.0 * share)) + "%" + unit;
    if (elapsed >= 1.0 && part > 0) {
        // From the counts, not the share: 200 s left is 3:20, not 3:21 by a rounding of 1/3.
        const double left = elapsed * static_cast<double>(whole - part) / static_cast<double>(part);
        line += ", about " + clock_text(left) + " left";
    }
    return line;
}

Progress::Progress(bool on, std::string what, std::int64_t total, std::string unit,
                   ProgressClock clock, std::FILE* out)
    : on_(on),
      clock_(std::move(clock)),
      out_(out),
      what_(std::move(what)),
      total_(total > 0 ? total : 1),
      unit_(std::move(unit)),
      start_(clock_()) {
    if (!on_) {
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        draw();
    }
    // Waiting releases the mutex, so label() can draw between ticks. The predicate is false on a
    // timeout, which leads to a redraw, and true once stopping_ is set, which ends the thread.
    ticker_ = std::thread([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        while (
            !stop_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_; })) {
            draw();
        }
    });
}

Progress::~Progress() {
    if (!on_) {
        return;
    }
    {
        // Setting the flag under the mutex keeps the ticker from missing the wake-up between its
        // check and its wait. The join comes before the clearing, or a last tick could draw the
        // line again.
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stop_.notify_all();
    ticker_.join();
    clear_progress(true, out_);
}

void Progress::label(const std::string& text) {
    if (!on_) {
        return;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    label_ = text;
    draw();
}

void Progress::draw() {
    const double elapsed = std::chrono::duration<double>(clock_() - start_).count();
    const std::string line =
        progress_text(what_, label_, done_.load(std::memory_order_relaxed), total_, unit_, elapsed);
    // Padding to 60 columns covers what a longer earlier text left behind; the flush is needed
    // because no newline is written.
    std::fprintf(out_, "\r%-60s", line.c_str());
    std::fflush(out_);
    set_progress_line_up(true);
}

unsigned available_cores() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
#endif
    // Reached without an affinity mask; hardware_concurrency may return 0 when the count is
    // unknown.
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

}  // namespace study
