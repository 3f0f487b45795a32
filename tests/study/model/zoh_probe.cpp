// The plant's linear algebra on a list of cases, for tests/reference/zoh_test.py to compare with
// scipy. The case file holds whitespace-separated numbers: the number of cases, then for each
// n, m, t, the n x n entries of A and the n x m entries of B, row-major. Printed as JSON on
// standard output: per case the zero-order hold's Ad and Bd (or why there are none), the
// unstable modes of (A, B) read as a discrete plant and those of (Ad, Bd), and the mean
// microseconds of each call over --repeat calls.
//
// Usage: zoh_probe CASES [--repeat N]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "json.h"
#include "numbers.h"
#include "plant_analysis.h"

namespace {

struct Case {
    std::int64_t n = 0, m = 0;
    double t = 0.0;
    std::vector<double> a, b;
};

// The next token of the file as an integer or a number; the reason when there is none.
class Reader {
public:
    explicit Reader(const std::string& path) : in_(path) {}
    [[nodiscard]] bool opened() const { return in_.is_open(); }
    std::string integer(std::int64_t lo, std::int64_t hi, std::int64_t& v) {
        std::string token;
        if (!(in_ >> token)) {
            return "ends early";
        }
        return study::parse_integer_in(token, lo, hi, v);
    }
    std::string real(double& v) {
        std::string token;
        if (!(in_ >> token)) {
            return "ends early";
        }
        return study::parse_real(token, v);
    }

private:
    std::ifstream in_;
};

std::string read_cases(const std::string& path, std::vector<Case>& cases) {
    Reader in(path);
    if (!in.opened()) {
        return "cannot be opened";
    }
    std::int64_t count = 0;
    std::string why = in.integer(0, 100000, count);
    for (std::int64_t c = 0; why.empty() && c < count; ++c) {
        Case k;
        why = in.integer(1, 64, k.n);
        if (why.empty()) {
            why = in.integer(0, 64, k.m);
        }
        if (why.empty()) {
            why = in.real(k.t);
        }
        k.a.resize(static_cast<std::size_t>(k.n * k.n));
        k.b.resize(static_cast<std::size_t>(k.n * k.m));
        for (double& e : k.a) {
            why = why.empty() ? in.real(e) : why;
        }
        for (double& e : k.b) {
            why = why.empty() ? in.real(e) : why;
        }
        cases.push_back(std::move(k));
    }
    return why;
}

void numbers(study::JsonWriter& json, const std::vector<double>& v) {
    json.begin_array();
    for (const double e : v) {
        json.number(e);
    }
    json.end_array();
}

void modes(study::JsonWriter& json, const study::PlantModes& found) {
    if (!found.modes) {
        json.string(found.why);
        return;
    }
    json.begin_array();
    for (const study::PlantMode& mode : *found.modes) {
        json.begin_object();
        json.key("magnitude").number(mode.magnitude);
        json.key("lambda_re").number(mode.lambda_re);
        json.key("lambda_im").number(mode.lambda_im);
        json.key("w_re");
        numbers(json, mode.w_re);
        json.key("w_im");
        numbers(json, mode.w_im);
        json.key("drive_gain");
        numbers(json, mode.drive_gain);
        json.end_object();
    }
    json.end_array();
}

// The mean microseconds of `repeat` calls of f.
double microseconds(std::int64_t repeat, const std::function<void()>& f) {
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < repeat; ++i) {
        f();
    }
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    return took.count() / static_cast<double>(repeat);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::int64_t repeat = 1;
    if (args.size() == 3 && args[1] == "--repeat") {
        if (const std::string why = study::parse_integer_in(args[2], 1, 1000000, repeat);
            !why.empty()) {
            std::fprintf(stderr, "zoh_probe: --repeat: %s\n", why.c_str());
            return 2;
        }
    } else if (args.size() != 1) {
        std::fprintf(stderr, "usage: zoh_probe CASES [--repeat N]\n");
        return 2;
    }
    std::vector<Case> cases;
    if (const std::string why = read_cases(args[0], cases); !why.empty()) {
        std::fprintf(stderr, "zoh_probe: %s: %s\n", args[0].c_str(), why.c_str());
        return 2;
    }
    study::JsonWriter json(stdout);
    json.begin_object().key("cases").begin_array();
    for (const Case& k : cases) {
        const auto n = static_cast<std::size_t>(k.n);
        const auto m = static_cast<std::size_t>(k.m);
        const study::Discretized zoh = study::zero_order_hold(n, m, k.a, k.b, k.t);
        json.begin_object();
        if (zoh.plant) {
            json.key("a");
            numbers(json, zoh.plant->a);
            json.key("b");
            numbers(json, zoh.plant->b);
            json.key("modes_discretized");
            modes(json, study::unstable_modes(n, m, zoh.plant->a, zoh.plant->b));
        } else {
            json.key("why").string(zoh.why);
        }
        json.key("modes");
        modes(json, study::unstable_modes(n, m, k.a, k.b));
        json.key("zoh_us").number(microseconds(
            repeat, [&] { static_cast<void>(study::zero_order_hold(n, m, k.a, k.b, k.t)); }));
        json.key("modes_us").number(microseconds(repeat, [&] {
            static_cast<void>(study::unstable_modes(n, m, k.a, k.b));
        }));
        json.end_object();
    }
    json.end_array().end_object();
    json.finish();
    return 0;
}
