#include "design_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <sstream>
#include <vector>

#include "float_rules.h"

namespace study {

namespace {

std::string one_line(std::string_view text) {
    std::string s(text);
    std::replace(s.begin(), s.end(), '\n', ' ');
    return s;
}

// Reads one file's tables, naming the file, the line and the key of the first fault.
class Reader {
public:
    explicit Reader(std::string name) : name_(std::move(name)) {}

    [[noreturn]] void fail(const toml::source_region& where, const std::string& key,
                           const std::string& why) const {
        const auto line = std::max<toml::source_index>(where.begin.line, 1);
        throw DesignError(name_ + ":" + std::to_string(line) + ": " + key + ": " + why);
    }

    // Every key of `table` must be one of `allowed`: a typo is refused, never ignored.
    void only_keys(const toml::table& table, const std::string& path,
                   std::initializer_list<std::string_view> allowed) const {
        for (auto&& [key, node] : table) {
            if (std::find(allowed.begin(), allowed.end(), key.str()) == allowed.end()) {
                std::string names;
                for (const std::string_view a : allowed) {
                    names += (names.empty() ? "" : ", ") + std::string(a);
                }
                fail(key.source(), path + std::string(key.str()),
                     "unknown key (known: " + names + ")");
            }
        }
    }

    // The sub-table `key`: null when absent and not required.
    const toml::table* table(const toml::table& parent, const std::string& path,
                             const std::string& key, bool required) const {
        const toml::node* node = parent.get(key);
        if (node == nullptr) {
            if (required) {
                fail(parent.source(), path + key, "missing table");
            }
            return nullptr;
        }
        if (!node->is_table()) {
            fail(node->source(), path + key, "not a table");
        }
        return node->as_table();
    }

    // A count: an integer within int16.
    q15 count(const toml::node& node, const std::string& key) const {
        const auto* v = node.as_integer();
        if (v == nullptr) {
            fail(node.source(), key, "not an integer count");
        }
        const std::int64_t n = v->get();
        if (n < INT16_MIN || n > INT16_MAX) {
            fail(node.source(), key, std::to_string(n) + " is outside int16 (-32768..32767)");
        }
        return static_cast<q15>(n);
    }

    // A real value: a finite float or an integer.
    double real(const toml::node& node, const std::string& key) const {
        double x = 0.0;
        if (const auto* f = node.as_floating_point()) {
            x = f->get();
        } else if (const auto* i = node.as_integer()) {
            x = static_cast<double>(i->get());
        } else {
            fail(node.source(), key, "not a number");
        }
        if (!std::isfinite(x)) {
            fail(node.source(), key, "not finite");
        }
        return x;
    }

    double positive(const toml::node& node, const std::string& key) const {
        const double x = real(node, key);
        if (!(x > 0.0)) {
            fail(node.source(), key, "not positive");
        }
        return x;
    }

    std::int64_t integer(const toml::node& node, const std::string& key, std::int64_t lo,
                         std::int64_t hi, const std::string& range) const {
        const auto* v = node.as_integer();
        if (v == nullptr) {
            fail(node.source(), key, "not an integer");
        }
        if (v->get() < lo || v->get() > hi) {
            fail(node.source(), key, std::to_string(v->get()) + " is outside " + range);
        }
        return v->get();
    }

    std::string word(const toml::node& node, const std::string& key,
                     std::initializer_list<std::string_view> words) const {
        const auto* v = node.as_string();
        std::string known;
        for (const std::string_view w : words) {
            known += (known.empty() ? "\"" : ", \"") + std::string(w) + "\"";
        }
        if (v == nullptr || std::find(words.begin(), words.end(), v->get()) == words.end()) {
            fail(node.source(), key, "not one of " + known);
        }
        return v->get();
    }

    // A rows x cols matrix as an array of rows, each entry read by `entry` into out (row-major).
    template <class T, std::size_t N, class Entry>
    void matrix(const toml::node& node, const std::string& key, std::size_t rows, std::size_t cols,
                std::array<T, N>& out, Entry&& entry) const {
        const std::string shape = std::to_string(rows) + " x " + std::to_string(cols) + " (" +
                                  std::to_string(rows) + (rows == 1 ? " row" : " rows") + " of " +
                                  std::to_string(cols) + ")";
        const auto* a = node.as_array();
        if (a == nullptr || a->size() != rows) {
            fail(node.source(), key,
                 "expected " + shape + ", found " +
                     (a == nullptr
                          ? std::string("no array")
                          : std::to_string(a->size()) + (a->size() == 1 ? " row" : " rows")));
        }
        for (std::size_t i = 0; i < rows; ++i) {
            const toml::node& row_node = *a->get(i);
            const std::string row_key = key + "[" + std::to_string(i) + "]";
            const auto* row = row_node.as_array();
            if (row == nullptr || row->size() != cols) {
                fail(row_node.source(), row_key,
                     "expected a row of " + std::to_string(cols) + " entries, found " +
                         (row == nullptr ? std::string("no array") : std::to_string(row->size())));
            }
            for (std::size_t j = 0; j < cols; ++j) {
                out[cols * i + j] = entry(*row->get(j), row_key + "[" + std::to_string(j) + "]");
            }
        }
    }

    // The required matrix `key` of `table`.
    const toml::node& required(const toml::table& table, const std::string& path,
                               const std::string& key) const {
        const toml::node* node = table.get(key);
        if (node == nullptr) {
            fail(table.source(), path + key, "missing table");
        }
        return *node;
    }

private:
    std::string name_;
};

constexpr std::size_t kN = kStateRows;
constexpr std::size_t kM = kInputColumns;

void read_controller(const Reader& r, const toml::table& c, Design& d) {
    const std::string p = "controller.";
    r.only_keys(c, p,
                {"A", "B", "C", "D", "state_scale", "output_scale", "overflow", "rounding",
                 "A_real", "B_real", "C_real", "D_real", "word_length"});
    const toml::node* first_count = nullptr;
    const toml::node* first_real = nullptr;
    std::string real_key;
    for (auto&& [key, node] : c) {
        const std::string k(key.str());
        if (k.ends_with("_real") || k == "word_length") {
            if (first_real == nullptr) {
                first_real = &node;
                real_key = k;
            }
        } else if (k != "overflow" && k != "rounding" && first_count == nullptr) {
            first_count = &node;
        }
    }
    if (first_real != nullptr && first_count != nullptr) {
        r.fail(first_real->source(), p + real_key,
               "counts and real gains both given: give one or the other");
    }
    if (const toml::node* n = c.get("overflow")) {
        d.overflow = r.word(*n, p + "overflow", {"wrap", "saturate"}) == "wrap"
                         ? Overflow::wrap
                         : Overflow::saturate;
    }
    if (const toml::node* n = c.get("rounding")) {
        d.rounding = r.word(*n, p + "rounding", {"floor", "nearest"}) == "floor"
                         ? Rounding::floor
                         : Rounding::nearest;
    }
    if (first_real == nullptr) {
        const auto count = [&](const toml::node& n, const std::string& k) { return r.count(n, k); };
        r.matrix(r.required(c, p, "A"), p + "A", kN, kN, d.controller.a, count);
        r.matrix(r.required(c, p, "B"), p + "B", kN, kM, d.controller.b, count);
        r.matrix(r.required(c, p, "C"), p + "C", 1, kN, d.controller.c, count);
        r.matrix(r.required(c, p, "D"), p + "D", 1, kM, d.controller.d, count);
        constexpr std::int64_t kMaxScale = INT32_MAX;
        for (const char* key : {"state_scale", "output_scale"}) {
            if (const toml::node* n = c.get(key)) {
                const auto s = static_cast<std::int32_t>(
                    r.integer(*n, p + key, 1, kMaxScale, "1..2147483647 (2^31 - 1)"));
                (std::string(key) == "state_scale" ? d.controller.state_scale
                                                   : d.controller.output_scale) = s;
            }
        }
        return;
    }
    const auto real = [&](const toml::node& n, const std::string& k) { return r.real(n, k); };
    RealGains g;
    r.matrix(r.required(c, p, "A_real"), p + "A_real", kN, kN, g.a, real);
    r.matrix(r.required(c, p, "B_real"), p + "B_real", kN, kM, g.b, real);
    r.matrix(r.required(c, p, "C_real"), p + "C_real", 1, kN, g.c, real);
    r.matrix(r.required(c, p, "D_real"), p + "D_real", 1, kM, g.d, real);
    if (const toml::node* n = c.get("word_length")) {
        d.word_length = static_cast<int>(r.integer(*n, p + "word_length", 2, 16, "2..16"));
    }
    const Quantized q = quantize(g, d.word_length);
    if (!q.fits) {
        r.fail(c.get("A_real")->source(), p + "A_real", q.why);
    }
    d.controller = q.tables;
    d.given_gains = g;
}

void read_plant(const Reader& r, const toml::table& t, Design& d) {
    const std::string p = "plant.";
    r.only_keys(t, p, {"A", "B", "C", "D"});
    const auto real = [&](const toml::node& n, const std::string& k) { return r.real(n, k); };
    constexpr std::size_t kS = Plant::kStates;
    constexpr std::size_t kO = Plant::kOutputs;
    if (const toml::node* n = t.get("A")) {
        r.matrix(*n, p + "A", kS, kS, d.plant.a, real);
    }
    if (const toml::node* n = t.get("B")) {
        r.matrix(*n, p + "B", kS, 1, d.plant.b, real);
    }
    if (const toml::node* n = t.get("C")) {
        r.matrix(*n, p + "C", kO, kS, d.plant.c, real);
    }
    if (const toml::node* n = t.get("D")) {
        r.matrix(*n, p + "D", kO, 1, d.plant.d, real);
    }
}

}  // namespace

Design parse_design(std::string_view text, const std::string& name) {
    toml::table root;
    try {
        root = toml::parse(text, name);
    } catch (const toml::parse_error& e) {
        throw DesignError(name + ":" + std::to_string(e.source().begin.line) +
                          ": syntax error: " + one_line(e.description()));
    }
    const Reader r(name);
    r.only_keys(root, "", {"controller", "sensors", "actuator", "plant"});
    Design d = program_design();
    read_controller(r, *r.table(root, "", "controller", true), d);
    if (const toml::table* s = r.table(root, "", "sensors", false)) {
        r.only_keys(*s, "sensors.", {"range"});
        if (const toml::node* n = s->get("range")) {
            const auto* a = n->as_array();
            if (a == nullptr || a->size() != d.sensor_range.size()) {
                r.fail(n->source(), "sensors.range", "expected 3 ranges (angle, position, drive)");
            }
            for (std::size_t c = 0; c < d.sensor_range.size(); ++c) {
                d.sensor_range[c] =
                    r.positive(*a->get(c), "sensors.range[" + std::to_string(c) + "]");
            }
        }
    }
    if (const toml::table* a = r.table(root, "", "actuator", false)) {
        r.only_keys(*a, "actuator.", {"range", "reference_gain"});
        if (const toml::node* n = a->get("range")) {
            d.drive_range = r.positive(*n, "actuator.range");
        }
        if (const toml::node* n = a->get("reference_gain")) {
            d.reference_gain = r.real(*n, "actuator.reference_gain");
        }
    }
    if (const toml::table* p = r.table(root, "", "plant", false)) {
        read_plant(r, *p, d);
    }
    return d;
}

namespace {

// What a path that is not a regular file names, for the message.
const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    return S_ISSOCK(mode) ? "a socket" : "not a file";
}

// The descriptor, closed however the reading ends.
struct Descriptor {
    int fd;
    explicit Descriptor(int d) : fd(d) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

}  // namespace

Design read_design(const std::string& path) {
    const auto refused = [&path](const std::string& why) {
        return DesignError(path + ": cannot read: " + why);
    };
    // O_NONBLOCK: a FIFO opens at once, writer or not, to be refused below.
    const Descriptor in(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (in.fd < 0) {
        throw refused(std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) {
        throw refused(std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        throw refused(std::string(kind_of(st.st_mode)) + ", not a regular file");
    }
    // One byte past the limit is read to see a file too large (whatever its size said).
    std::string text(static_cast<std::size_t>(kDesignFileLimit) + 1, '\0');
    std::size_t size = 0;
    while (size < text.size()) {
        const ssize_t n = ::read(in.fd, text.data() + size, text.size() - size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw refused(std::strerror(errno));
        }
        if (n == 0) {
            break;
        }
        size += static_cast<std::size_t>(n);
    }
    if (size > static_cast<std::size_t>(kDesignFileLimit)) {
        throw refused("larger than " + std::to_string(kDesignFileLimit) +
                      " bytes (1 MiB), the most a design file may be");
    }
    text.resize(size);
    return parse_design(text, path);
}

namespace {

// The shortest decimal that reads back as the same double, with a point so TOML reads a float.
std::string real_text(double x) {
    char buf[64];
    const auto end = std::to_chars(buf, buf + sizeof buf, x).ptr;
    std::string s(buf, end);
    if (s.find_first_of(".e") == std::string::npos) {
        s += ".0";
    }
    return s;
}

template <class T, std::size_t N, class Text>
void write_matrix(std::ostringstream& out, const std::string& key, const std::array<T, N>& m,
                  std::size_t rows, std::size_t cols, Text&& text) {
    std::vector<std::string> cells;
    std::size_t width = 0;
    for (const T& v : m) {
        cells.push_back(text(v));
        width = std::max(width, cells.back().size());
    }
    const auto row = [&](std::size_t i) {
        std::string s = "[";
        for (std::size_t j = 0; j < cols; ++j) {
            const std::string& c = cells[cols * i + j];
            s += (j == 0 ? "" : ", ") + std::string(width - c.size(), ' ') + c;
        }
        return s + "]";
    };
    if (rows == 1) {
        out << key << " = [" << row(0) << "]\n";
        return;
    }
    out << key << " = [\n";
    for (std::size_t i = 0; i < rows; ++i) {
        out << "    " << row(i) << ",\n";
    }
    out << "]\n";
}

}  // namespace

std::string design_text(const Design& d, const std::string& comment) {
    std::ostringstream out;
    std::istringstream lines(comment);
    for (std::string line; std::getline(lines, line);) {
        out << (line.empty() ? "#" : "# " + line) << "\n";
    }
    const auto count = [](q15 v) { return std::to_string(v); };
    const ControllerTables& t = d.controller;
    out << "\n[controller]\n";
    write_matrix(out, "A", t.a, kN, kN, count);
    write_matrix(out, "B", t.b, kN, kM, count);
    write_matrix(out, "C", t.c, 1, kN, count);
    write_matrix(out, "D", t.d, 1, kM, count);
    out << "state_scale = " << t.state_scale << "\n";
    out << "output_scale = " << t.output_scale << "\n";
    out << "overflow = \"" << (d.overflow == Overflow::wrap ? "wrap" : "saturate") << "\"\n";
    out << "rounding = \"" << (d.rounding == Rounding::floor ? "floor" : "nearest") << "\"\n";
    out << "\n[sensors]\nrange = [" << real_text(d.sensor_range[0]) << ", "
        << real_text(d.sensor_range[1]) << ", " << real_text(d.sensor_range[2]) << "]\n";
    out << "\n[actuator]\nrange = " << real_text(d.drive_range)
        << "\nreference_gain = " << real_text(d.reference_gain) << "\n";
    out << "\n[plant]\n";
    write_matrix(out, "A", d.plant.a, Plant::kStates, Plant::kStates, real_text);
    write_matrix(out, "B", d.plant.b, Plant::kStates, 1, real_text);
    write_matrix(out, "C", d.plant.c, Plant::kOutputs, Plant::kStates, real_text);
    write_matrix(out, "D", d.plant.d, Plant::kOutputs, 1, real_text);
    return out.str();
}

std::string quantization_note(const Design& d) {
    if (!d.given_gains) {
        return {};
    }
    char text[200];
    std::snprintf(text, sizeof text,
                  "real gains quantized to %d-bit coefficients, each equation's largest using the "
                  "full range: state scale %d (%.4f), output scale %d (%.4f)",
                  d.word_length, d.controller.state_scale, d.controller.state_scale / 32768.0,
                  d.controller.output_scale, d.controller.output_scale / 32768.0);
    return text;
}

}  // namespace study
