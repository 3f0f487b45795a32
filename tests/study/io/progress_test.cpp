// The progress line: its time left, its text (share, estimate) for each amount of work and time,
// and the line itself as drawn with a clock the test sets.
#include "progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using study::clock_text;
using study::progress_text;

TEST(Progress, ClockTextRoundsUpToWholeSeconds) {
    struct Case {
        double seconds;
        const char* text;
    };
    const Case cases[] = {
        {0.0, "0:00"},
        {0.01, "0:01"},
        {1.0, "0:01"},
        {59.0, "0:59"},
        {59.5, "1:00"},
        {61.0, "1:01"},
        {599.0, "9:59"},
        {3599.0, "59:59"},
        {3599.5, "1:00:00"},
        {3600.0, "1:00:00"},
        {3661.0, "1:01:01"},
        {36000.0 + 600.0 + 9.0, "10:10:09"},
        {-5.0, "0:00"},
        {std::numeric_limits<double>::quiet_NaN(), "0:00"},
        // Bounded at 10^12 seconds, so the conversion to an integer is defined.
        {1e300, "277777777:46:40"},
        {std::numeric_limits<double>::infinity(), "277777777:46:40"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(clock_text(c.seconds), c.text) << c.seconds;
    }
}

// The share is rounded down; the estimate is the time so far scaled by the work left, from the
// first second on, and only once some work is done.
TEST(Progress, TextShowsTheShareAndTheTimeLeft) {
    struct Case {
        std::int64_t done;
        std::int64_t total;
        const char* label;
        double elapsed;
        const char* text;
    };
    const Case cases[] = {
        {0, 1000, "", 0.0, "map: 0% of 9 rows"},
        {0, 1000, "", 5.0, "map: 0% of 9 rows"},
        {250, 1000, "", 0.99, "map: 25% of 9 rows"},
        {250, 1000, "", 1.0, "map: 25% of 9 rows, about 0:03 left"},
        {250, 1000, "ideal", 2.0, "map: ideal  25% of 9 rows, about 0:06 left"},
        {999, 1000, "", 10.0, "map: 99% of 9 rows, about 0:01 left"},
        {1, 3, "", 100.0, "map: 33% of 9 rows, about 3:20 left"},
        {2, 3, "", 100.0, "map: 66% of 9 rows, about 0:50 left"},
        {1, 100, "", 90.0, "map: 1% of 9 rows, about 2:28:30 left"},
        {1000, 1000, "", 30.0, "map: 100% of 9 rows, about 0:00 left"},
        // More than the total, or a total of 0 taken as 1: never past 100%.
        {1500, 1000, "", 30.0, "map: 100% of 9 rows, about 0:00 left"},
        {0, 0, "", 3.0, "map: 0% of 9 rows"},
        {-4, 1000, "", 3.0, "map: 0% of 9 rows"},
        {1, 0, "", 3.0, "map: 100% of 9 rows, about 0:00 left"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(progress_text("map", c.label, c.done, c.total, " of 9 rows", c.elapsed), c.text)
            << c.done << " of " << c.total << " at " << c.elapsed;
    }
}

// The drawn lines, each after a carriage return and padded to 60 columns, in the order drawn
// (the ticker may repeat one).
std::vector<std::string> drawn_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while ((at = text.find('\r', at)) != std::string::npos) {
        const std::size_t end = text.find('\r', at + 1);
        std::string line = text.substr(at + 1, end == std::string::npos ? end : end - at - 1);
        at = end;
        if (line.find_first_not_of(' ') == std::string::npos) {
            continue;  // the clearing
        }
        EXPECT_GE(line.size(), 60U) << line;
        line.erase(line.find_last_not_of(' ') + 1);
        if (lines.empty() || lines.back() != line) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Whether `want` appears in `lines` in order (others between them).
bool in_order(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
    std::size_t next = 0;
    for (const std::string& line : lines) {
        next += next < want.size() && line == want[next] ? 1U : 0U;
    }
    return next == want.size();
}

class ProgressLine : public ::testing::Test {
protected:
    void SetUp() override {
        out_ = std::tmpfile();
        ASSERT_NE(out_, nullptr);
    }
    void TearDown() override { std::fclose(out_); }

    // What was written on the stream so far.
    std::string written() const {
        std::fflush(out_);
        std::rewind(out_);
        std::string text;
        for (int c = 0; (c = std::fgetc(out_)) != EOF;) {
            text.push_back(static_cast<char>(c));
        }
        return text;
    }
    // A clock at the time the test sets, in milliseconds.
    study::ProgressClock clock() {
        return [this] {
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms_.load()));
        };
    }

    std::FILE* out_ = nullptr;
    std::atomic<std::int64_t> now_ms_{1000000};
};

// Drawn at once, at each label, and cleared at the end: the share and the time left as the
// injected clock gives it.
TEST_F(ProgressLine, DrawsTheShareAndTheTimeLeftByItsClock) {
    {
        study::Progress p(true, "settle", 1000, " of 4 tails", clock(), out_);
        p.advance(250);
        now_ms_ += 500;
        p.label("wrap/floor");
        now_ms_ += 1500;
        p.label("ideal");
        p.advance(750);
        now_ms_ += 3000;
        p.label("done");
    }
    const std::string text = written();
    EXPECT_TRUE(in_order(drawn_lines(text),
                         {
                             "settle: 0% of 4 tails",
                             "settle: wrap/floor  25% of 4 tails",
                             "settle: ideal  25% of 4 tails, about 0:06 left",
                             "settle: done  100% of 4 tails, about 0:00 left",
                         }))
        << text;
    // Cleared at the end: a carriage return, 60 spaces, a carriage return.
    EXPECT_TRUE(text.ends_with("\r" + std::string(60, ' ') + "\r")) << text;
}

// Between labels, its own thread draws the line again as the work goes on.
TEST_F(ProgressLine, RedrawsAsTheWorkGoesOn) {
    {
        study::Progress p(true, "run", 400, "", clock(), out_);
        now_ms_ += 4000;
        p.advance(100);
        std::this_thread::sleep_for(std::chrono::milliseconds(450));
    }
    const std::vector<std::string> lines = drawn_lines(written());
    EXPECT_TRUE(in_order(lines, {"run: 0%", "run: 25%, about 0:12 left"})) << lines.size();
}

TEST_F(ProgressLine, OffDrawsNothing) {
    {
        study::Progress p(false, "run", 400, "", clock(), out_);
        p.advance(100);
        p.label("ideal");
    }
    EXPECT_EQ(written(), "");
}

}  // namespace
