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

void clear_progress(bool on) {
    if (on) {
        std::fprintf(stderr, "\r%60s\r", "");
        set_progress_line_up(false);
    }
}

std::string clock_text(double seconds) {
    const auto s = static_cast<long long>(std::ceil(seconds < 0.0 ? 0.0 : seconds));
    char text[32];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    }
    return text;
}

Progress::Progress(bool on, std::string what, std::int64_t total, std::string unit)
    : on_(on),
      what_(std::move(what)),
      total_(total > 0 ? total : 1),
      unit_(std::move(unit)),
      start_(std::chrono::steady_clock::now()) {
    if (!on_) {
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        draw();
    }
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
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stop_.notify_all();
    ticker_.join();
    clear_progress(true);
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
    const std::int64_t done = done_.load(std::memory_order_relaxed);
    const double share =
        static_cast<double>(done < total_ ? done : total_) / static_cast<double>(total_);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string line = what_ + ": " + (label_.empty() ? "" : label_ + "  ") +
                       std::to_string(static_cast<int>(100.0 * share)) + "%" + unit_;
    if (elapsed >= 1.0 && share > 0.0) {
        line += ", about " + clock_text(elapsed * (1.0 - share) / share) + " left";
    }
    std::fprintf(stderr, "\r%-60s", line.c_str());
    std::fflush(stderr);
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
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

}  // namespace study
