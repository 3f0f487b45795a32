/*
 * Turns a TOML design file into a checked Design and writes a Design back as such a file.
 * read_design reads the bytes up to a limit and hands them to parse_design, which starts from the
 * program's design and lets each reader overwrite what the file gives. Their order follows what
 * depends on what: the plant settles the sizes, then come the ranges, the controller, the judge
 * and the effects, and only then are continuous tables discretized. Reader turns the first fault
 * found into a DesignError. design_text writes the keys these readers take, and two notes describe
 * a design in words.
 */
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
#include <span>
#include <sstream>
#include <vector>

#include "float_rules.h"
#include "numbers.h"
#include "plant_analysis.h"

namespace study {

namespace {

// Folds a parser's message onto one line, as the errors made here are single lines of the form
// file:line: key: why.
std::string one_line(std::string_view text) {
    std::string s(text);
    std::replace(s.begin(), s.end(), '\n', ' ');
    return s;
}

// Reads one file's tables, naming the file, the line and the key of the first fault.
class Reader {
public:
    // The name only goes in front of messages; no file is opened here.
    explicit Reader(std::string name) : name_(std::move(name)) {}

    [[noreturn]] void fail(const toml::source_region& where, const std::string& key,
                           const std::string& why) const {
        const auto line = std::max<toml::source_index>(where.begin.line, 1);
        throw DesignError(name_ + ":" + std::to_string(line) + ": " + key + ": " + why);
    }

    // Every key of `table` must be one of `allowed`: a typo is refused, never ignored.
    void only_keys(const toml::table& table, const std::string& path,
                   std::initializer_list<std::string_view> allowed) const {
        // toml++ keeps a table's keys sorted, so of several unknown keys the first in that order
        // is named, not the first in the file.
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
        // The result points into the parsed tree, so it lives only as long as the root table in
        // parse_design.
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
        // as_integer() is null for a float, so 3.0 is refused as a count. The range is tested in
        // 64 bits, before the narrowing cast could change the value.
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
        // TOML has inf and nan among its floats, so a well-formed file can still bring one here.
        if (!std::isfinite(x)) {
            fail(node.source(), key, "not finite");
        }
        return x;
    }

    // Zero is refused along with the negatives; NaN does not get this far, as real() has refused
    // it.
    double positive(const toml::node& node, const std::string& key) const {
        const double x = real(node, key);
        if (!(x > 0.0)) {
            fail(node.source(), key, "not positive");
        }
        return x;
    }

    // Both limits are allowed values. `range` is only the text of the message, so it has to be
    // changed together with lo and hi.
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

    // Matches the whole string, letter case included. Callers compare the result with some of the
    // words and take the last one as what is left, so a word added to a caller's list needs a
    // branch of its own there.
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

    // A matrix as an array of rows of equal length, each entry read by `entry`, row-major; its
    // sizes are what the file gives (checked against the others' by the caller). Empty rows
    // (a matrix of no columns) are allowed where `zero_columns` is.
    template <class T, class Entry>
    std::vector<T> matrix(const toml::node& node, const std::string& key, std::size_t& rows,
                          std::size_t& cols, Entry&& entry) const {
        const auto* a = node.as_array();
        if (a == nullptr) {
            fail(node.source(), key, "expected an array of rows, found no array");
        }
        // The columns are learned from row 0, so an array without rows gives 0 x 0. In [[1, 2],
        // [3]] row 0 sets cols to 2, and row 1 is refused for its single entry.
        rows = a->size();
        cols = 0;
        std::vector<T> out;
        for (std::size_t i = 0; i < rows; ++i) {
            const toml::node& row_node = *a->get(i);
            const std::string row_key = key + "[" + std::to_string(i) + "]";
            const auto* row = row_node.as_array();
            if (row == nullptr) {
                fail(row_node.source(), key,
                     "expected an array of rows, but entry " + std::to_string(i) + " is no row");
            }
            if (i == 0) {
                cols = row->size();
            } else if (row->size() != cols) {
                fail(row_node.source(), row_key,
                     "expected a row of " + std::to_string(cols) + " entries as row 0, found " +
                         std::to_string(row->size()));
            }
            for (std::size_t j = 0; j < cols; ++j) {
                // Entry (i, j) lands at cols * i + j, the order in which pack() copies it and
                // write_matrix reads it back.
                out.push_back(entry(*row->get(j), row_key + "[" + std::to_string(j) + "]"));
            }
        }
        return out;
    }

    // A list of `count` values read by `entry`; one number stands for all when `one_for_all`.
    template <class T, class Entry>
    std::vector<T> list(const toml::node& node, const std::string& key, std::size_t count,
                        const std::string& what, Entry&& entry, bool one_for_all = false) const {
        // With one_for_all a lone number is repeated: 12 for three outputs becomes 12, 12, 12. An
        // array still needs exactly `count` entries, so [12] is refused for three.
        const auto* a = node.as_array();
        if (a == nullptr && one_for_all) {
            return std::vector<T>(count, entry(node, key));
        }
        if (a == nullptr || a->size() != count) {
            fail(node.source(), key,
                 "expected " + std::to_string(count) + " " + what +
                     (one_for_all && count == 1 ? " (or one number)" : "") + ", found " +
                     (a == nullptr ? std::string("no array") : std::to_string(a->size())));
        }
        std::vector<T> out;
        for (std::size_t i = 0; i < count; ++i) {
            out.push_back(entry(*a->get(i), key + "[" + std::to_string(i) + "]"));
        }
        return out;
    }

    // `count` names, each [a-z][a-z0-9_]*, none twice.
    std::vector<std::string> names(const toml::node& node, const std::string& key,
                                   std::size_t count) const {
        // A value that is no string becomes an empty name and fails the same test. The narrow
        // alphabet matters beyond this check: the names serve as bare keys in the judge's tables,
        // and design_text writes them without escaping.
        auto out = list<std::string>(
            node, key, count, "names", [&](const toml::node& n, const std::string& k) {
                const auto* v = n.as_string();
                std::string name = v == nullptr ? std::string() : v->get();
                const bool ok =
                    !name.empty() && name[0] >= 'a' && name[0] <= 'z' &&
                    std::all_of(name.begin(), name.end(), [](char c) {
                        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
                    });
                if (!ok) {
                    fail(n.source(), k,
                         "not a name: a lower-case letter, then letters, digits or _");
                }
                return name;
            });
        // Names are looked up by a search that stops at the first match, so a second output of the
        // same name could never be reached by the judge's tables.
        for (std::size_t i = 0; i < out.size(); ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (out[i] == out[j]) {
                    // list() has already refused a value that is no array, so as_array() is not
                    // null here.
                    fail(node.as_array()->get(i)->source(), key + "[" + std::to_string(i) + "]",
                         "\"" + out[i] + "\" is used twice (also " + key + "[" + std::to_string(j) +
                             "])");
                }
            }
        }
        return out;
    }

    // The required matrix `key` of `table`.
    const toml::node& required(const toml::table& table, const std::string& path,
                               const std::string& key) const {
        // Gives a reference where table() gives a pointer: a missing key ends in fail(), so
        // callers need no null test.
        const toml::node* node = table.get(key);
        if (node == nullptr) {
            fail(table.source(), path + key, "missing table");
        }
        return *node;
    }

private:
    std::string name_;
};

// A matrix read with its sizes and where it was given.
struct Read {
    std::vector<double> v;
    std::size_t rows = 0;
    std::size_t cols = 0;
    // Null marks a matrix the file does not give. Otherwise it points into the parsed tree, so
    // that a wrong size found later can still be reported at the matrix's own line.
    const toml::node* node = nullptr;
    std::string key;
    [[nodiscard]] bool given() const { return node != nullptr; }
};

// Copies a rows x cols matrix into a packed table.
template <class T, std::size_t N, class V>
void pack(const std::vector<V>& v, std::array<T, N>& out) {
    // The length of v is not tested here, so callers check sizes against the table's limits first.
    // Rows are packed at their real width and not at the largest the table allows: a 2 x 3 matrix
    // takes entries 0 to 5, and the entries after them are zero.
    std::fill(out.begin(), out.end(), T{});
    std::copy(v.begin(), v.end(), out.begin());
}

std::string size_text(std::size_t rows, std::size_t cols) {
    return std::to_string(rows) + " x " + std::to_string(cols);
}

// Checks that `m` is rows x cols as `because` says (naming the other key).
void expect_size(const Reader& r, const Read& m, std::size_t rows, std::size_t cols,
                 const std::string& because) {
    // A matrix without rows cannot show its columns, so only its row count is compared: B = []
    // passes as 0 x 2 for a controller without states.
    if (m.rows != rows || (rows > 0 && m.cols != cols)) {
        r.fail(m.node->source(), m.key,
               "is " + size_text(m.rows, m.cols) + ", expected " + size_text(rows, cols) + " (" +
                   because + ")");
    }
}

// [plant] model = "cart-pole": its parameters, the outputs picked among its states and the
// drive, and its initial state. The linearization is made once the sample time is known.
void read_cart_pole(const Reader& r, const toml::table& t, Design& d) {
    const std::string p = "plant.";
    r.only_keys(t, p,
                {"model", "cart_mass", "pole_mass", "pole_length", "pole_inertia", "gravity",
                 "cart_friction", "pivot_friction", "substeps", "outputs", "initial"});
    // read_plant comes here only when `model` is present, so the pointer is not null; word() then
    // refuses a model of any other name.
    r.word(*t.get("model"), p + "model", {"cart-pole"});
    CartPole c;
    // Masses, length and gravity must be positive (a pole of no mass or length, or no gravity,
    // is no inverted pendulum); inertia and frictions may be zero. Masses and length have no
    // default.
    const auto value = [&](const char* key, bool positive, bool required, double& v) {
        const toml::node* n = t.get(key);
        if (n == nullptr) {
            if (required) {
                r.fail(t.source(), p + key, "missing: the cart-pole needs it");
            }
            // An optional key that is absent leaves v at the default the CartPole was made with.
            return;
        }
        v = r.real(*n, p + key);
        if (positive && !(v > 0.0)) {
            r.fail(n->source(), p + key, "not positive");
        }
        if (!positive && !(v >= 0.0)) {
            r.fail(n->source(), p + key, "negative");
        }
    };
    value("cart_mass", true, true, c.cart_mass);
    value("pole_mass", true, true, c.pole_mass);
    value("pole_length", true, true, c.pole_length);
    value("gravity", true, false, c.gravity);
    value("pole_inertia", false, false, c.pole_inertia);
    value("cart_friction", false, false, c.cart_friction);
    value("pivot_friction", false, false, c.pivot_friction);
    if (const toml::node* n = t.get("substeps")) {
        c.substeps = static_cast<int>(r.integer(*n, p + "substeps", 1, 1000, "1..1000"));
    }
    d.state_names.assign(plant_state::kNames.begin(), plant_state::kNames.end());
    d.input_names = {"drive"};
    // The default outputs; an `outputs` key below replaces the whole list.
    d.output_names.assign(plant_output::kNames.begin(), plant_output::kNames.end());
    if (const toml::node* n = t.get("outputs")) {
        const auto* a = n->as_array();
        // A value that is no array counts as 0 names, so one range test catches both faults, and
        // only the message tells them apart.
        const std::size_t count = a == nullptr ? 0 : a->size();
        if (count < 1 || count > kMaxSensors) {
            r.fail(n->source(), p + "outputs",
                   "expected 1 to " + std::to_string(kMaxSensors) + " names, found " +
                       (a == nullptr ? std::string("no array") : std::to_string(count)));
        }
        d.output_names = r.names(*n, p + "outputs", count);
    }
    PlantTables& pt = d.plant;
    // Cleared because d still holds the program's tables. C and D are filled just below, while A
    // and B stay zero until parse_design puts the linearization there.
    pt = PlantTables{};
    pt.states = kCartPoleStates;
    pt.inputs = 1;
    pt.outputs = d.output_names.size();
    for (std::size_t o = 0; o < pt.outputs; ++o) {
        const std::string& name = d.output_names[o];
        // Each output is one state or the drive, so its row has a single 1, in C or in D. Output 1
        // picking state 2 sets c[kCartPoleStates * 1 + 2]; as the cart-pole has one input, row o
        // of D is the one entry d[o].
        const auto state = std::find(d.state_names.begin(), d.state_names.end(), name);
        if (name == "drive") {
            pt.d[o] = 1.0;
        } else if (state != d.state_names.end()) {
            pt.c[kCartPoleStates * o + static_cast<std::size_t>(state - d.state_names.begin())] =
                1.0;
        } else {
            r.fail(t.get("outputs")->as_array()->get(o)->source(),
                   p + "outputs[" + std::to_string(o) + "]",
                   "\"" + name + "\" is not one of angle, position, angle_rate, velocity, drive");
        }
    }
    if (const toml::node* x = t.get("initial")) {
        pack(
            r.list<double>(*x, p + "initial", kCartPoleStates, "values (one per state)",
                           [&](const toml::node& e, const std::string& k) { return r.real(e, k); }),
            d.initial);
    }
    // From here on the design counts as a cart-pole: read_effects tests this to split a delay by
    // substeps, and parse_design tests it to fill A and B.
    d.cart_pole = c;
}

void read_plant(const Reader& r, const toml::table* t, Design& d) {
    const std::string p = "plant.";
    // A `model` key hands the whole table to the cart-pole's reader. Each reader allows only its
    // own keys, so a model and matrices cannot be mixed.
    if (t != nullptr && t->get("model") != nullptr) {
        read_cart_pole(r, *t, d);
        return;
    }
    const PlantTables& program = program_plant_tables();
    // Indices 0 to 3 are A, B, C and D, in step with `keys`.
    Read m[4];
    const char* keys[4] = {"A", "B", "C", "D"};
    if (t != nullptr) {
        r.only_keys(*t, p,
                    {"A", "B", "C", "D", "continuous", "initial", "states", "inputs", "outputs"});
        for (int i = 0; i < 4; ++i) {
            if (const toml::node* n = t->get(keys[i])) {
                m[i].key = p + keys[i];
                m[i].node = n;
                m[i].v = r.matrix<double>(
                    *n, m[i].key, m[i].rows, m[i].cols,
                    [&](const toml::node& e, const std::string& k) { return r.real(e, k); });
            }
        }
    }
    // The sizes: n from A, m from B, p from C; the program's where a table is not given.
    const std::size_t n = m[0].given() ? m[0].rows : program.states;
    // Each size is taken from one matrix and the others are checked against it, so a disagreement
    // is reported at the matrix that does not match.
    const std::size_t drives = m[1].given() ? m[1].cols : program.inputs;
    const std::size_t sensors = m[2].given() ? m[2].rows : program.outputs;
    // Call this only for a matrix the file gives, as the message reads its node; sizes taken from
    // the program need no test.
    const auto limit = [&](const Read& x, std::size_t size, std::size_t most, const char* what) {
        if (size < 1 || size > most) {
            r.fail(x.node->source(), x.key,
                   "gives " + std::to_string(size) + " " + what + ": 1 to " + std::to_string(most) +
                       " are taken");
        }
    };
    if (m[0].given()) {
        limit(m[0], n, kMaxPlantStates, "plant states");
        expect_size(r, m[0], n, n, "A is square");
    }
    if (m[1].given()) {
        limit(m[1], drives, kMaxDrives, "drives");
        expect_size(r, m[1], n, drives,
                    m[0].given() ? "plant.A has " + std::to_string(n) + " rows"
                                 : "the program's plant has 4 states");
    }
    if (m[2].given()) {
        limit(m[2], sensors, kMaxSensors, "outputs");
        expect_size(r, m[2], sensors, n, "plant.A is " + size_text(n, n));
    }
    if (m[3].given()) {
        expect_size(r, m[3], sensors, drives,
                    "plant.C has " + std::to_string(sensors) + " rows and plant.B " +
                        std::to_string(drives) + " columns");
    }
    const bool program_sizes =
        n == program.states && drives == program.inputs && sensors == program.outputs;
    // A matrix left out keeps the program's values, which fit only the program's sizes. A new B of
    // the program's size is accepted alone; a B with one more column changes the drives, and then
    // A, C and D are demanded too. Without a plant table the sizes are the program's, so `t` is
    // not null where it is used.
    for (int i = 0; i < 4; ++i) {
        if (m[i].node == nullptr && !program_sizes) {
            // The text is cut at its last comma to leave out the fourth figure, which the plant
            // does not settle.
            r.fail(t->source(), p + keys[i],
                   "missing: a plant not of the program's shape (" +
                       shape_text({n, drives, sensors, 0})
                           .substr(0, shape_text({n, drives, sensors, 0}).rfind(',')) +
                       ") gives all of A, B, C and D");
        }
    }
    // d.plant began as the program's, so a matrix that was not given is already in place and only
    // the given ones are packed.
    PlantTables& pt = d.plant;
    pt.states = n;
    pt.inputs = drives;
    pt.outputs = sensors;
    if (m[0].given()) {
        pack(m[0].v, pt.a);
    }
    if (m[1].given()) {
        pack(m[1].v, pt.b);
    }
    if (m[2].given()) {
        pack(m[2].v, pt.c);
    }
    if (m[3].given()) {
        pack(m[3].v, pt.d);
    }
    // The program's names would not match other counts. These are only defaults, and lists given
    // in the file replace them below.
    if (!program_sizes) {
        // x0, x1, ..., u0, ..., y0, ...: each name its letter and index.
        const auto numbered = [](char letter, std::size_t count) {
            std::vector<std::string> names(count);
            for (std::size_t i = 0; i < count; ++i) {
                names[i] = letter + std::to_string(i);
            }
            return names;
        };
        d.state_names = numbered('x', n);
        d.input_names = numbered('u', drives);
        d.output_names = numbered('y', sensors);
    }
    if (t == nullptr) {
        return;
    }
    if (const toml::node* x = t->get("states")) {
        d.state_names = r.names(*x, p + "states", n);
    }
    if (const toml::node* x = t->get("inputs")) {
        d.input_names = r.names(*x, p + "inputs", drives);
    }
    if (const toml::node* x = t->get("outputs")) {
        d.output_names = r.names(*x, p + "outputs", sensors);
    }
    if (const toml::node* x = t->get("initial")) {
        pack(
            r.list<double>(*x, p + "initial", n, "values (one per state)",
                           [&](const toml::node& e, const std::string& k) { return r.real(e, k); }),
            d.initial);
    }
    if (const toml::node* x = t->get("continuous")) {
        const auto* b = x->as_boolean();
        if (b == nullptr) {
            r.fail(x->source(), p + "continuous", "not true or false");
        }
        // Only noted here. The tables stay continuous until read_effects is done, because a
        // fractional delay is split from the continuous ones.
        d.continuous = b->get();
    }
}

void read_controller(const Reader& r, const toml::table& c, Design& d) {
    const std::string p = "controller.";
    r.only_keys(c, p,
                {"A", "B", "C", "D", "state_scale", "output_scale", "overflow", "rounding",
                 "A_real", "B_real", "C_real", "D_real", "word_length", "gains", "state_range"});
    // Each remembers the first key of its family: counts (A to D and the scales) or real gains
    // (the _real matrices, gains and state_range). overflow, rounding and word_length belong to
    // neither. A_real beside state_scale therefore has one of each and is refused.
    const toml::node* first_count = nullptr;
    const toml::node* first_real = nullptr;
    std::string real_key;
    for (auto&& [key, node] : c) {
        const std::string k(key.str());
        // word_length goes with either: the counts' words, or the words real gains become.
        if (k.ends_with("_real") || k == "gains" || k == "state_range") {
            if (first_real == nullptr) {
                first_real = &node;
                real_key = k;
            }
        } else if (k != "overflow" && k != "rounding" && k != "word_length" &&
                   first_count == nullptr) {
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
    if (const toml::node* n = c.get("word_length")) {
        d.word_length = static_cast<int>(r.integer(*n, p + "word_length", 2, 16, "2..16"));
    }
    // Also true when neither family is present; the count matrix A is then reported as missing.
    const bool counts = first_real == nullptr;
    const std::string suffix = counts ? "" : "_real";
    Read m[4];
    const char* keys[4] = {"A", "B", "C", "D"};
    for (int i = 0; i < 4; ++i) {
        const std::string key = std::string(keys[i]).append(suffix);
        m[i].key = p + key;
        m[i].node = &r.required(c, p, key);
        // Counts pass through double so that both families share one reader. A double holds each
        // int16 exactly, so the cast back to a count loses nothing.
        m[i].v =
            r.matrix<double>(*m[i].node, m[i].key, m[i].rows, m[i].cols,
                             [&](const toml::node& e, const std::string& k) {
                                 return counts ? static_cast<double>(r.count(e, k)) : r.real(e, k);
                             });
        if (i == 0) {  // its size first: the others' follow from it
            expect_size(r, m[0], m[0].rows, m[0].rows, "A is square");
        }
    }
    const std::size_t k = m[0].rows;
    const std::size_t sensors = d.plant.outputs;
    const std::size_t drives = d.plant.inputs;
    // No states at all is a valid controller, a plain gain: A and B are [], C has one empty row
    // for each drive and D has its full size. The upper limit has to be tested before pack()
    // copies into the fixed tables.
    if (k > kMaxControllerStates) {
        r.fail(m[0].node->source(), m[0].key,
               "gives " + std::to_string(k) + " controller states: 0 to " +
                   std::to_string(kMaxControllerStates) + " are taken");
    }
    const std::string outputs =
        "the plant's " + std::to_string(sensors) + (sensors == 1 ? " output" : " outputs");
    const std::string inputs =
        "the plant's " + std::to_string(drives) + (drives == 1 ? " drive" : " drives");
    expect_size(r, m[0], k, k, "A is square");
    // B takes the sensors into the k state rows and C takes the k states to the drives, so their
    // other sizes come from the plant, which is why it is read first.
    expect_size(r, m[1], k, sensors, m[0].key + " has " + std::to_string(k) + " rows; " + outputs);
    expect_size(r, m[2], drives, k,
                inputs + "; " + m[0].key + " has " + std::to_string(k) + " rows");
    expect_size(r, m[3], drives, sensors, inputs + "; " + outputs);
    if (counts) {
        ControllerTables& t = d.controller;
        t.states = k;
        t.inputs = sensors;
        t.outputs = drives;
        const auto as_counts = [](const std::vector<double>& v) {
            std::vector<q15> out;
            out.reserve(v.size());
            for (const double x : v) {
                out.push_back(static_cast<q15>(x));  // read as int16 counts
            }
            return out;
        };
        pack(as_counts(m[0].v), t.a);
        pack(as_counts(m[1].v), t.b);
        pack(as_counts(m[2].v), t.c);
        pack(as_counts(m[3].v), t.d);
        // Counts of shorter words (word_length, as wordlength writes them): every entry a
        // multiple of 2^(16 - word_length).
        const int step = 1 << (16 - d.word_length);
        for (int i = 0; i < 4; ++i) {
            // At 12 bits the step is 16: 48 passes, while 40 leaves 8 and is refused. In C++ a
            // negative count leaves a negative remainder, so the test is for anything other than
            // zero.
            const auto off = std::find_if(m[i].v.begin(), m[i].v.end(), [&](double x) {
                return static_cast<std::int32_t>(x) % step != 0;
            });
            if (off != m[i].v.end()) {
                r.fail(c.get("word_length")->source(), p + "word_length",
                       std::to_string(d.word_length) + " bits, but " + m[i].key + " has " +
                           std::to_string(static_cast<std::int32_t>(*off)) +
                           ", not a multiple of " + std::to_string(step));
            }
        }
        constexpr std::int64_t kMaxScale = INT32_MAX;
        // Each scale is one number (every row's) or one per row: k state rows, m command rows.
        for (const bool state : {true, false}) {
            const std::string key = state ? "state_scale" : "output_scale";
            const toml::node* n = c.get(key);
            // Without the key the scale stays the one the design began with.
            if (n == nullptr) {
                continue;
            }
            const auto scale = [&](const toml::node& e, const std::string& where) {
                return static_cast<std::int32_t>(
                    r.integer(e, where, 1, kMaxScale, "1..2147483647 (2^31 - 1)"));
            };
            const std::size_t rows = state ? k : drives;
            if (n->as_array() == nullptr) {
                state ? set_state_scale(t, scale(*n, p + key))
                      : set_output_scale(t, scale(*n, p + key));
                continue;
            }
            const auto v = r.list<std::int32_t>(
                *n, p + key, rows,
                std::string(rows == 1 ? "scale" : "scales") +
                    (state ? ", one per state row," : ", one per command row,") + " or one number",
                scale);
            // Set to 1 first, then overwritten from the front by the list, which has exactly one
            // entry per row.
            state ? set_state_scale(t, 1) : set_output_scale(t, 1);
            std::copy(v.begin(), v.end(), state ? t.state_scale.begin() : t.output_scale.begin());
        }
        // Given counts are final: nothing below quantizes or rescales them.
        return;
    }
    RealGains g;
    g.states = k;
    g.inputs = sensors;
    g.outputs = drives;
    pack(m[0].v, g.a);
    pack(m[1].v, g.b);
    pack(m[2].v, g.c);
    pack(m[3].v, g.d);
    if (const toml::node* n = c.get("gains")) {
        d.physical_gains = r.word(*n, p + "gains", {"full-scale", "physical"}) == "physical";
    }
    const toml::node* range = c.get("state_range");
    if (range != nullptr) {
        if (!d.physical_gains) {
            r.fail(range->source(), p + "state_range",
                   "only with gains = \"physical\": full-scale gains carry their scaling");
        }
        pack(r.list<double>(
                 *range, p + "state_range", k, "ranges (one per controller state)",
                 [&](const toml::node& e, const std::string& key) { return r.positive(e, key); }),
             d.state_range);
    } else if (d.physical_gains && k > 0) {
        // Each state's range is its worst case in the plant's units with every sensor within
        // its range: the full-scale state then never leaves int16 by the bound scale reports.
        const FilterBounds f = filter_bounds(g, std::span(d.sensor_range.data(), sensors));
        // A range has to be positive, so a state with a bound of zero cannot get one this way. The
        // position of the first such state goes into the message; when there is no bound at all,
        // the test on `bounded` answers first.
        const auto zero = std::find(f.states.begin(), f.states.end(), 0.0);
        if (!f.bounded || zero != f.states.end()) {
            r.fail(c.get("gains")->source(), p + "state_range",
                   !f.bounded ? "missing, and the controller's A has no worst-case bound to "
                                "choose each state's range by (its powers do not die out)"
                              : "missing, and controller state " +
                                    std::to_string(zero - f.states.begin()) +
                                    " is never moved by the sensors: no worst-case bound to "
                                    "choose its range by");
        }
        pack(f.states, d.state_range);
        // Lets quantization_note list the ranges, since the file itself does not show them.
        d.state_range_chosen = true;
    }
    // Choosing the ranges and converting the gains both draw on d, so parse_design reads the
    // sensors and the actuator before the controller.
    if (d.physical_gains) {
        g = full_scale_gains(g, d);
    }
    // Tables the compile-time kernel takes: a row whose sum could leave int32 gets a larger scale.
    const Quantized q = quantize_within_int32(g, d.word_length);
    // This failure belongs to the gains as a whole, so it is reported at A with the quantizer's
    // own reason.
    if (!q.fits) {
        r.fail(m[0].node->source(), m[0].key, q.why);
    }
    d.controller = q.tables;
    // Stored after the conversion, so these are full-scale gains even when the file gave physical
    // ones. Their presence also tells quantization_note that the counts were made from real gains.
    d.given_gains = g;
}

// The sensors' and the actuator's lists, and the judge: read after the plant, whose sizes they
// follow.
void read_sensors(const Reader& r, const toml::table* s, Design& d, bool program_sizes) {
    const std::size_t p = d.plant.outputs;
    const toml::node* range = s != nullptr ? s->get("range") : nullptr;
    if (s != nullptr) {
        // noise and adc_bits are only let through here; read_effects reads them later.
        r.only_keys(*s, "sensors.", {"range", "reference", "noise", "adc_bits"});
    }
    if (range == nullptr && !program_sizes) {
        r.fail(s != nullptr ? s->source() : toml::source_region{}, "sensors.range",
               "missing: a plant not of the program's shape gives each output's range");
    }
    const auto positive = [&](const toml::node& e, const std::string& k) {
        return r.positive(e, k);
    };
    const auto real = [&](const toml::node& e, const std::string& k) { return r.real(e, k); };
    if (range != nullptr) {
        pack(r.list<double>(*range, "sensors.range", p, "ranges (one per plant output)", positive),
             d.sensor_range);
    }
    if (const toml::node* n = s != nullptr ? s->get("reference") : nullptr) {
        pack(r.list<double>(*n, "sensors.reference", p, "weights (one per plant output)", real),
             d.sensor_reference);
    }
}

void read_actuator(const Reader& r, const toml::table* a, Design& d, bool program_sizes) {
    const std::size_t m = d.plant.inputs;
    if (a != nullptr) {
        // delay is allowed here but read by read_effects, which may need the sample time and the
        // plant to split it.
        r.only_keys(*a, "actuator.", {"range", "reference_gain", "delay"});
    }
    const toml::node* range = a != nullptr ? a->get("range") : nullptr;
    if (range == nullptr && !program_sizes) {
        r.fail(a != nullptr ? a->source() : toml::source_region{}, "actuator.range",
               "missing: a plant not of the program's shape gives each drive's range");
    }
    // The program's reference gain belongs to its own loop, so another shape starts from zero
    // until the file gives one.
    if (!program_sizes) {
        std::fill(d.reference_gain.begin(), d.reference_gain.end(), 0.0);
    }
    // The last argument lets a single drive be given as a bare number, the form design_text
    // writes; with several drives a list is needed.
    if (range != nullptr) {
        pack(r.list<double>(
                 *range, "actuator.range", m, "ranges (one per drive)",
                 [&](const toml::node& e, const std::string& k) { return r.positive(e, k); },
                 m == 1),
             d.drive_range);
    }
    if (const toml::node* n = a != nullptr ? a->get("reference_gain") : nullptr) {
        pack(r.list<double>(
                 *n, "actuator.reference_gain", m, "gains (one per drive)",
                 [&](const toml::node& e, const std::string& k) { return r.real(e, k); }, m == 1),
             d.reference_gain);
    }
}

// The output named `key` of the judge's table `path`.
std::size_t output_named(const Reader& r, const Design& d, const toml::node& node,
                         const std::string& path, const std::string& key) {
    // Turns a name into the index that judged outputs and bounds are kept by, and lists the known
    // names when there is no match.
    const auto& names = d.output_names;
    const auto it = std::find(names.begin(), names.end(), key);
    if (it == names.end()) {
        std::string known;
        for (const std::string& n : names) {
            known += (known.empty() ? "" : ", ") + n;
        }
        r.fail(node.source(), path + key, "no output of that name (outputs: " + known + ")");
    }
    return static_cast<std::size_t>(it - names.begin());
}

void read_judge(const Reader& r, const toml::table* j, Design& d, bool program_sizes) {
    const std::size_t p = d.plant.outputs;
    if (!program_sizes) {
        // Every output with a reference weight is judged against it; with none, every output
        // against zero; each within 2% of its range, and lost beyond ten ranges.
        d.judged.clear();
        // Take two outputs with ranges 10 and 2. With weights 1 and 0 only the first is judged,
        // against the reference within 0.2. With both weights 0 both are judged against zero,
        // within 0.2 and 0.04. The bounds are 100 and 20 either way.
        bool any = false;
        for (std::size_t c = 0; c < p; ++c) {
            any = any || d.sensor_reference[c] != 0.0;
        }
        for (std::size_t c = 0; c < p; ++c) {
            if (!any || d.sensor_reference[c] != 0.0) {
                // `any` serves as target_is_reference: inside this branch it is true exactly when
                // the output has a weight of its own.
                d.judged.push_back({c, any, 0.0, 0.02 * d.sensor_range[c]});
            }
            d.bound[c] = 10.0 * d.sensor_range[c];
        }
    }
    if (j == nullptr) {
        return;
    }
    r.only_keys(*j, "judge.", {"target", "tolerance", "bound"});
    const auto table_of = [&](const char* key) -> const toml::table* {
        return r.table(*j, "judge.", key, false);
    };
    if (const toml::table* t = table_of("target")) {
        // A target table replaces the whole list, defaults included: outputs it does not name are
        // no longer judged, and an empty table leaves none.
        d.judged.clear();
        for (auto&& [key, node] : *t) {
            const std::string name(key.str());
            JudgedOutput o;
            o.output = output_named(r, d, node, "judge.target.", name);
            // A string has to be "reference"; anything else goes to real(), which refuses what is
            // not a number.
            if (const auto* w = node.as_string()) {
                if (w->get() != "reference") {
                    r.fail(node.source(), "judge.target." + name, "not \"reference\" or a number");
                }
                o.target_is_reference = true;
            } else {
                o.target = r.real(node, "judge.target." + name);
            }
            // Set anew for each target, so a tolerance the output had as a default is gone, for a
            // plant of the program's sizes too, unless the tolerance table below gives one.
            o.tolerance = 0.02 * d.sensor_range[o.output];
            d.judged.push_back(o);
        }
    }
    if (const toml::table* t = table_of("tolerance")) {
        for (auto&& [key, node] : *t) {
            const std::string name(key.str());
            const std::size_t c = output_named(r, d, node, "judge.tolerance.", name);
            // Tolerances are stored in the judged list, so this table has to be read after the
            // targets; an output that is not on the list has nowhere to hold one.
            const auto it = std::find_if(d.judged.begin(), d.judged.end(),
                                         [&](const JudgedOutput& o) { return o.output == c; });
            if (it == d.judged.end()) {
                r.fail(node.source(), "judge.tolerance." + name,
                       "the output has no target in judge.target");
            }
            it->tolerance = r.positive(node, "judge.tolerance." + name);
        }
    }
    if (const toml::table* t = table_of("bound")) {
        // Bounds are kept by output and not in the judged list, so one may be set for an output
        // that is not judged. Outputs not named here keep the bound they had.
        for (auto&& [key, node] : *t) {
            const std::string name(key.str());
            d.bound[output_named(r, d, node, "judge.bound.", name)] =
                r.positive(node, "judge.bound." + name);
        }
    }
}

// Declared ahead for the messages below; its definition stands with the writers, in the same
// unnamed namespace.
std::string real_text(double x);

// The longest a late actuator may be, in samples: its queue holds that many drives.
constexpr double kDelayLimit = 1000.0;

// The effects: the sensors' noise and ADC, the actuator's delay and the disturbance. Read after
// the plant, before a continuous plant's hold replaces its continuous tables, which a fraction
// of a sample's delay splits.
void read_effects(const Reader& r, const toml::table& root, Design& d) {
    Effects& fx = d.effects;
    const std::size_t p = d.plant.outputs;
    const std::size_t m = d.plant.inputs;
    const toml::table* s = r.table(root, "", "sensors", false);
    // pack() leaves the entries past the plant's outputs at zero, which for a deviation means no
    // noise.
    if (const toml::node* n = s != nullptr ? s->get("noise") : nullptr) {
        pack(r.list<double>(*n, "sensors.noise", p, "deviations (one per plant output)",
                            [&](const toml::node& e, const std::string& k) {
                                const double x = r.real(e, k);
                                if (x < 0.0) {
                                    r.fail(e.source(), k, "negative (a deviation is >= 0)");
                                }
                                return x;
                            }),
             fx.sensor_noise);
    }
    if (const toml::node* n = s != nullptr ? s->get("adc_bits") : nullptr) {
        pack(r.list<int>(
                 *n, "sensors.adc_bits", p, "bit counts (one per plant output, or one for all)",
                 [&](const toml::node& e, const std::string& k) {
                     return static_cast<int>(r.integer(e, k, 1, 16, "1..16"));
                 },
                 true),
             fx.adc_bits);
        // The entries past the outputs are no ADC's, as a design without the key has them.
        std::fill(fx.adc_bits.begin() + static_cast<std::ptrdiff_t>(p), fx.adc_bits.end(), 16);
    }
    const toml::table* a = r.table(root, "", "actuator", false);
    if (const toml::node* n = a != nullptr ? a->get("delay") : nullptr) {
        const double delay = r.real(*n, "actuator.delay");
        if (delay < 0.0 || delay > kDelayLimit) {
            r.fail(n->source(), "actuator.delay", real_text(delay) + " is outside 0..1000 samples");
        }
        fx.delay = delay;
        // A delay of 2.25 splits into 2 whole samples and f = 0.25. Only f needs work here; for a
        // whole number of samples fx.delay is enough.
        const double whole = std::floor(delay);
        const double f = delay - whole;
        if (f != 0.0 && d.cart_pole) {
            // The drive can change only between Runge-Kutta substeps: a quarter of 8 substeps is 2
            // and is taken, while 0.3 of 8 is 2.4 and is refused. The comparison is exact, with no
            // tolerance.
            const double substeps = f * static_cast<double>(d.cart_pole->substeps);
            if (substeps != std::floor(substeps)) {
                r.fail(n->source(), "actuator.delay",
                       "its fraction " + real_text(f) +
                           " of a sample is not a whole number of "
                           "the cart-pole's " +
                           std::to_string(d.cart_pole->substeps) + " Runge-Kutta substeps");
            }
            fx.first_substeps = static_cast<int>(substeps);
        } else if (f != 0.0 && !d.continuous) {
            r.fail(n->source(), "actuator.delay",
                   "a fraction of a sample needs a continuous plant (plant.continuous = true): "
                   "a discrete plant's sample cannot be split");
        } else if (f != 0.0) {
            const std::size_t ns = d.plant.states;
            // Copies the plant for its sizes, C and D, then replaces A and B with their hold over
            // t seconds. It takes d.plant for continuous tables, so it has to run before
            // parse_design puts the discrete ones there.
            const auto hold = [&](double t, PlantTables& part) {
                const Discretized z = zero_order_hold(ns, m, std::span(d.plant.a.data(), ns * ns),
                                                      std::span(d.plant.b.data(), ns * m), t);
                if (!z.plant) {
                    r.fail(n->source(), "actuator.delay", "cannot split the sample: " + z.why);
                }
                part = d.plant;
                pack(z.plant->a, part.a);
                pack(z.plant->b, part.b);
            };
            // The drive commanded a sample earlier holds for the first f of the sample.
            hold(f * d.sample_time, fx.first_part);
            // The remaining part of the sample, under the newer drive. At 0.01 s and f = 0.25 the
            // two parts last 0.0025 s and 0.0075 s, one whole sample together.
            hold((1.0 - f) * d.sample_time, fx.rest_part);
        }
    }
    const toml::table* t = r.table(root, "", "disturbance", false);
    // Without the table the disturbance stays as the program's design has it.
    if (t == nullptr) {
        return;
    }
    r.only_keys(*t, "disturbance.", {"kind", "size", "at", "width"});
    const toml::node* kind = t->get("kind");
    if (kind == nullptr) {
        r.fail(t->source(), "disturbance.kind", "missing (\"step\", \"pulse\" or \"noise\")");
    }
    const std::string k = r.word(*kind, "disturbance.kind", {"step", "pulse", "noise"});
    // word() has let through only three words, so what is neither step nor pulse is noise.
    fx.disturbance = k == "step"    ? DisturbanceKind::step
                     : k == "pulse" ? DisturbanceKind::pulse
                                    : DisturbanceKind::noise;
    const toml::node* size = t->get("size");
    if (size == nullptr) {
        r.fail(t->source(), "disturbance.size", "missing: the force per drive");
    }
    // The kind has to be known before the sizes are read, because it decides their sign: a step or
    // a pulse may push either way, while a deviation cannot be negative.
    const bool noise = fx.disturbance == DisturbanceKind::noise;
    pack(r.list<double>(
             *size, "disturbance.size", m, "sizes (one per drive, or one for all)",
             [&](const toml::node& e, const std::string& key) {
                 const double x = r.real(e, key);
                 if (noise && x < 0.0) {
                     r.fail(e.source(), key, "negative (noise's size is its deviation, >= 0)");
                 }
                 return x;
             },
             true),
         fx.disturbance_size);
    if (const toml::node* n = t->get("at")) {
        fx.disturbance_at = r.real(*n, "disturbance.at");
        if (fx.disturbance_at < 0.0) {
            r.fail(n->source(), "disturbance.at", "negative (seconds from step 0)");
        }
    }
    // A pulse must have a width and the other kinds must not, so a width that would have no effect
    // is reported and not passed over.
    const toml::node* width = t->get("width");
    if (fx.disturbance == DisturbanceKind::pulse) {
        if (width == nullptr) {
            r.fail(t->source(), "disturbance.width", "missing: a pulse's length in seconds");
        }
        fx.disturbance_width = r.positive(*width, "disturbance.width");
    } else if (width != nullptr) {
        r.fail(width->source(), "disturbance.width", "only a pulse has a width");
    }
}

}  // namespace

Design parse_design(std::string_view text, const std::string& name) {
    toml::table root;
    try {
        // toml++ reports bad syntax with an exception of its own, which is thrown again in the
        // form Reader uses, so that a syntax error and a wrong value reach the caller as the same
        // type.
        root = toml::parse(text, name);
    } catch (const toml::parse_error& e) {
        throw DesignError(name + ":" + std::to_string(e.source().begin.line) +
                          ": syntax error: " + one_line(e.description()));
    }
    const Reader r(name);
    r.only_keys(
        root, "",
        {"sample_time", "controller", "sensors", "actuator", "plant", "judge", "disturbance"});
    // A copy of the program's design to write over: what the file leaves out keeps the program's
    // value, except where a reader sets other defaults for another shape.
    Design d = program_design();
    if (const toml::node* n = root.get("sample_time")) {
        d.sample_time = r.positive(*n, "sample_time");
    }
    read_plant(r, r.table(root, "", "plant", false), d);
    // Only the sizes are compared. Another plant of the same sizes, a cart-pole included, still
    // counts here and keeps the program's ranges and judge as its defaults.
    const bool program_sizes = d.plant.states == kProgramShape.states &&
                               d.plant.inputs == kProgramShape.drives &&
                               d.plant.outputs == kProgramShape.sensors;
    // The order matters. The sensors' and actuator's lists take their lengths from the plant, the
    // controller needs the ranges they give, the judge's defaults need the sensors' ranges and
    // weights, and the effects need the plant's tables before they are discretized.
    read_sensors(r, r.table(root, "", "sensors", false), d, program_sizes);
    read_actuator(r, r.table(root, "", "actuator", false), d, program_sizes);
    // The one table demanded of every file. table() throws when it is missing, so the pointer is
    // not null.
    read_controller(r, *r.table(root, "", "controller", true), d);
    read_judge(r, r.table(root, "", "judge", false), d, program_sizes);
    read_effects(r, root, d);
    // The program's sample time is no default here: the discrete tables are computed from it, so
    // the file has to state it.
    if (d.continuous && root.get("sample_time") == nullptr) {
        r.fail(root.get("plant")->as_table()->get("continuous")->source(), "plant.continuous",
               "a continuous plant needs the sample_time it is discretized at (top level)");
    }
    if (d.continuous) {
        // Saved before the hold overwrites A and B, because design_text writes the continuous
        // tables when a delay has a fraction.
        d.continuous_plant = d.plant;
        const Discretized z = zero_order_hold(
            d.plant.states, d.plant.inputs,
            std::span(d.plant.a.data(), d.plant.states * d.plant.states),
            std::span(d.plant.b.data(), d.plant.states * d.plant.inputs), d.sample_time);
        if (!z.plant) {
            const toml::node* n = root.get("plant");
            r.fail(n->source(), "plant.continuous", "cannot discretize: " + z.why);
        }
        // The hold changes only A and B. C and D relate the outputs to the state and drive at one
        // instant and stay as they were given.
        pack(z.plant->a, d.plant.a);
        pack(z.plant->b, d.plant.b);
    }
    if (d.cart_pole) {
        // The linear tables hold its linearization at upright, held over each sample.
        const CartPoleJacobian j = cart_pole_jacobian(*d.cart_pole);
        // With this, code that works on the linear tables finds them in the same place as for any
        // other plant, while the nonlinear parameters stay in d.cart_pole.
        const Discretized z = zero_order_hold(kCartPoleStates, 1, j.a, j.b, d.sample_time);
        if (!z.plant) {
            r.fail(root.get("plant")->source(), "plant.model", "cannot linearize: " + z.why);
        }
        pack(z.plant->a, d.plant.a);
        pack(z.plant->b, d.plant.b);
    }
    // The recovery test of a plant other than the program's watches its unstable modes (the
    // cart-pole's: those of its linearization).
    if (!program_sizes || d.cart_pole) {
        // Taken from the discrete A and B, so this has to follow both discretizations above. A
        // plant of the program's sizes that is not a cart-pole skips it and keeps the modes the
        // program's design came with.
        const std::size_t n = d.plant.states;
        const PlantModes modes =
            unstable_modes(n, d.plant.inputs, std::span(d.plant.a.data(), n * n),
                           std::span(d.plant.b.data(), n * d.plant.inputs));
        if (!modes.modes) {
            r.fail(root.get("plant")->source(), "plant.A", "no eigenvalues: " + modes.why);
        }
        d.modes = *modes.modes;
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
    // A negative value marks an open that failed and is not closed. Copying is deleted so that one
    // object owns the descriptor and closes it once.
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
    // errno is read right after the call that failed, before another call can change it.
    if (in.fd < 0) {
        throw refused(std::strerror(errno));
    }
    struct stat st {};
    // fstat asks about the open descriptor and not the path, so the file tested is the one that is
    // read, even if the path comes to name another in between.
    if (::fstat(in.fd, &st) != 0) {
        throw refused(std::strerror(errno));
    }
    // Opening a directory for reading succeeds on POSIX systems, so it is turned away here
    // together with FIFOs and devices.
    if (!S_ISREG(st.st_mode)) {
        throw refused(std::string(kind_of(st.st_mode)) + ", not a regular file");
    }
    // One byte past the limit is read to see a file too large (whatever its size said).
    std::string text(static_cast<std::size_t>(kDesignFileLimit) + 1, '\0');
    std::size_t size = 0;
    // read() may return less than it was asked for, so it is repeated until the file ends or the
    // buffer is full; a call broken off by a signal is tried again. At the 1 MiB limit a file of
    // 1048576 bytes ends one byte short of the buffer and is taken, and one byte more fills it and
    // is refused below.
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
    // Drops the unused zero bytes, which the parser would otherwise take for part of the text.
    text.resize(size);
    return parse_design(text, path);
}

namespace {

// The shortest decimal that reads back as the same double, with a point so TOML reads a float.
std::string real_text(double x) {
    // 1 comes out of to_chars as "1" and becomes "1.0", while 0.25 and 1e+30 already read as
    // floats because of the point or the exponent. x has to be finite, as Reader::real makes sure
    // for values from a file.
    char buf[64];
    const auto end = std::to_chars(buf, buf + sizeof buf, x).ptr;
    std::string s(buf, end);
    if (s.find_first_of(".e") == std::string::npos) {
        s += ".0";
    }
    return s;
}

// `m` is read as pack() leaves it, `cols` entries to a row. Cells are padded on the left to the
// widest one, so 5 and -12 give [  5, -12]. A single row stays on the key's line. No rows give an
// empty array, which Reader::matrix reads back as 0 x 0, and TOML allows the comma after the last
// row.
template <class T, std::size_t N, class Text>
void write_matrix(std::ostringstream& out, const std::string& key, const std::array<T, N>& m,
                  std::size_t rows, std::size_t cols, Text&& text) {
    std::vector<std::string> cells;
    std::size_t width = 0;
    for (std::size_t i = 0; i < rows * cols; ++i) {
        cells.push_back(text(m[i]));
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

namespace {

std::string real_list(const double* v, std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) {
        s += (i == 0 ? "" : ", ") + real_text(v[i]);
    }
    return s + "]";
}

// Quotes are put around the names without any escaping, which the alphabet allowed by
// Reader::names does not need.
std::string name_list(const std::vector<std::string>& names) {
    std::string s = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        s += (i == 0 ? "\"" : ", \"") + names[i] + "\"";
    }
    return s + "]";
}

std::string int_list(const int* v, std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) {
        s += (i == 0 ? "" : ", ") + std::to_string(v[i]);
    }
    return s + "]";
}

// The plant's tables in continuous time: those a continuous plant was given, or the cart-pole's
// Jacobian at upright (of which its discrete tables are the hold).
PlantTables continuous_tables(const Design& d) {
    if (!d.cart_pole) {
        return d.continuous_plant;
    }
    const CartPoleJacobian j = cart_pole_jacobian(*d.cart_pole);
    // Copied for its sizes, C and D. a and b are cleared because the Jacobian then fills only
    // their leading entries.
    PlantTables t = d.plant;
    t.a.fill(0.0);
    t.b.fill(0.0);
    std::copy(j.a.begin(), j.a.end(), t.a.begin());
    std::copy(j.b.begin(), j.b.end(), t.b.begin());
    return t;
}

// The linear tables are not written, since reading the model derives them again. Each parameter is
// written even when it equals its default, so the file does not depend on the defaults. outputs
// and initial are written here, and design_text leaves them out for a cart-pole.
void write_cart_pole(std::ostringstream& out, const Design& d) {
    const CartPole& c = *d.cart_pole;
    out << "model = \"cart-pole\"\n";
    out << "cart_mass = " << real_text(c.cart_mass) << "\n";
    out << "pole_mass = " << real_text(c.pole_mass) << "\n";
    out << "pole_length = " << real_text(c.pole_length) << "\n";
    out << "pole_inertia = " << real_text(c.pole_inertia) << "\n";
    out << "gravity = " << real_text(c.gravity) << "\n";
    out << "cart_friction = " << real_text(c.cart_friction) << "\n";
    out << "pivot_friction = " << real_text(c.pivot_friction) << "\n";
    out << "substeps = " << c.substeps << "\n";
    out << "outputs = " << name_list(d.output_names) << "\n";
    out << "initial = " << real_list(d.initial.data(), kCartPoleStates) << "\n";
}

void write_disturbance(std::ostringstream& out, const Effects& fx, std::size_t drives) {
    if (!fx.disturbance_on()) {
        return;
    }
    const bool pulse = fx.disturbance == DisturbanceKind::pulse;
    out << "\n[disturbance]\nkind = \""
        << (fx.disturbance == DisturbanceKind::step ? "step"
            : pulse                                 ? "pulse"
                                                    : "noise")
        << "\"\nsize = " << real_list(fx.disturbance_size.data(), drives)
        << "\nat = " << real_text(fx.disturbance_at) << "\n";
    // Written for a pulse only, as read_effects refuses a width with the other kinds.
    if (pulse) {
        out << "width = " << real_text(fx.disturbance_width) << "\n";
    }
}

}  // namespace

// Writes the controller as counts even when it was given as real gains, so reading the file back
// does not quantize again. Keys whose value is the default are mostly left out, and the tests
// below have to agree with the defaults parse_design starts from.
std::string design_text(const Design& d, const std::string& comment, PlantForm form) {
    std::ostringstream out;
    std::istringstream lines(comment);
    // Each line gets its own #, so a line break inside the comment cannot turn the text after it
    // into TOML.
    for (std::string line; std::getline(lines, line);) {
        out << (line.empty() ? "#" : "# " + line) << "\n";
    }
    const bool program = has_program_shape(d);
    // The program's shape reads the program's start, names and judge where a file gives none:
    // they are written when they are others.
    const Design& defaults = program_design();
    const auto same_judged = [](const JudgedOutput& a, const JudgedOutput& b) {
        return a.output == b.output && a.target_is_reference == b.target_is_reference &&
               a.target == b.target && a.tolerance == b.tolerance;
    };
    // True when the start, the names and the judge all equal what a reader would fill in for this
    // shape. A single difference makes the whole group be written, not just the item that differs.
    const bool program_rest =
        program && d.initial == defaults.initial && d.state_names == defaults.state_names &&
        d.input_names == defaults.input_names && d.output_names == defaults.output_names &&
        d.bound == defaults.bound &&
        std::equal(d.judged.begin(), d.judged.end(), defaults.judged.begin(), defaults.judged.end(),
                   same_judged);
    const auto count = [](q15 v) { return std::to_string(v); };
    const ControllerTables& t = d.controller;
    const std::size_t k = t.states;
    const std::size_t p = d.plant.outputs;
    const std::size_t m = d.plant.inputs;
    const std::size_t n = d.plant.states;
    const Effects& fx = d.effects;
    // Any form but as_given writes a cart-pole by its linear tables, the way another plant is
    // written.
    const bool cart_pole = d.cart_pole && form == PlantForm::as_given;
    // A delay's fraction splits the sample, which only a plant in continuous time can be.
    const bool continuous = !cart_pole && fx.delay != std::floor(fx.delay);
    // Top-level keys have to come before the first table header, or TOML would count them to that
    // table. A continuous plant gets its sample time even when it is the usual one, because
    // parse_design demands it there.
    if (d.sample_time != loop::kStepSize || continuous) {
        out << "sample_time = " << real_text(d.sample_time) << "\n";
    }
    out << "\n[controller]\n";
    write_matrix(out, "A", t.a, k, k, count);
    write_matrix(out, "B", t.b, k, p, count);
    write_matrix(out, "C", t.c, m, k, count);
    write_matrix(out, "D", t.d, m, p, count);
    // One number when every row shares the scale (the form of today's files), else a list.
    const auto scales = [](const std::string& text) {
        // Scales that differ come as text separated by commas, so a comma tells a list, which
        // needs brackets, from a single number.
        return text.find(',') == std::string::npos ? text : "[" + text + "]";
    };
    out << "state_scale = " << scales(state_scale_text(t)) << "\n";
    out << "output_scale = " << scales(output_scale_text(t)) << "\n";
    // Left out at 16 bits. For shorter words read_controller uses it to check that each count is a
    // multiple of the word's step.
    if (d.word_length != 16) {
        out << "word_length = " << d.word_length << "  # the counts' words\n";
    }
    out << "overflow = \"" << (d.overflow == Overflow::wrap ? "wrap" : "saturate") << "\"\n";
    out << "rounding = \"" << (d.rounding == Rounding::floor ? "floor" : "nearest") << "\"\n";
    out << "\n[sensors]\nrange = " << real_list(d.sensor_range.data(), p) << "\n";
    if (!has_program_form(d) || !program) {
        out << "reference = " << real_list(d.sensor_reference.data(), p) << "\n";
    }
    if (fx.sensor_noise_on()) {
        out << "noise = " << real_list(fx.sensor_noise.data(), p) << "\n";
    }
    if (fx.adc_on()) {
        out << "adc_bits = " << int_list(fx.adc_bits.data(), p) << "\n";
    }
    // A single drive is written as a bare number and several as lists, both of which read_actuator
    // takes.
    out << "\n[actuator]\nrange = "
        << (m == 1 ? real_text(d.drive_range[0]) : real_list(d.drive_range.data(), m))
        << "\nreference_gain = "
        << (m == 1 ? real_text(d.reference_gain[0]) : real_list(d.reference_gain.data(), m))
        << "\n";
    if (fx.delay_on()) {
        out << "delay = " << real_text(fx.delay) << "\n";
    }
    out << "\n[plant]\n";
    if (cart_pole) {
        write_cart_pole(out, d);
    } else {
        // A plant given in continuous time is normally written by its discrete tables. Only a
        // delay with a fraction needs the continuous ones, from which the reader then makes both
        // the hold and the split again.
        const PlantTables ab = continuous ? continuous_tables(d) : d.plant;
        write_matrix(out, "A", ab.a, n, n, real_text);
        write_matrix(out, "B", ab.b, n, m, real_text);
        write_matrix(out, "C", d.plant.c, p, n, real_text);
        write_matrix(out, "D", d.plant.d, p, m, real_text);
        if (continuous) {
            out << "continuous = true\n";
        }
    }
    // Skipped for a cart-pole, which has written its outputs and start itself and whose reader
    // refuses the keys states and inputs.
    if (!program_rest && !cart_pole) {
        out << "initial = " << real_list(d.initial.data(), n) << "\n";
        out << "states = " << name_list(d.state_names) << "\n";
        out << "inputs = " << name_list(d.input_names) << "\n";
        out << "outputs = " << name_list(d.output_names) << "\n";
    }
    if (!program_rest) {
        // Inline tables with the output names as bare keys. tolerance lists the same outputs as
        // target, since read_judge refuses a tolerance for an output without a target.
        out << "\n[judge]\ntarget = {";
        for (std::size_t i = 0; i < d.judged.size(); ++i) {
            const JudgedOutput& j = d.judged[i];
            out << (i == 0 ? " " : ", ") << d.output_names[j.output] << " = "
                << (j.target_is_reference ? std::string("\"reference\"") : real_text(j.target));
        }
        out << " }\ntolerance = {";
        for (std::size_t i = 0; i < d.judged.size(); ++i) {
            const JudgedOutput& j = d.judged[i];
            out << (i == 0 ? " " : ", ") << d.output_names[j.output] << " = "
                << real_text(j.tolerance);
        }
        out << " }\nbound = {";
        // The comma depends on what has been written and not on c == 0, as the first outputs may
        // be passed over.
        bool first = true;
        for (std::size_t c = 0; c < p; ++c) {
            // An infinite bound gets no entry, because Reader::real refuses a value that is not
            // finite.
            if (d.bound[c] != HUGE_VAL) {
                out << (first ? " " : ", ") << d.output_names[c] << " = " << real_text(d.bound[c]);
                first = false;
            }
        }
        out << " }\n";
    }
    write_disturbance(out, fx, m);
    return out.str();
}

std::string effects_note(const Design& d, std::uint64_t seed) {
    const Effects& fx = d.effects;
    if (!fx.any()) {
        return {};
    }
    // Takes arrays of double and, for the ADC bits, of int, hence the auto parameter and the cast.
    // n keeps it to the entries in use, as the arrays are longer than the plant may need.
    const auto list = [](const auto& values, std::size_t n) {
        std::string text;
        for (std::size_t i = 0; i < n; ++i) {
            text += (i == 0 ? "" : ", ") + shortest(static_cast<double>(values[i]));
        }
        return text;
    };
    std::vector<std::string> parts;
    if (fx.sensor_noise_on()) {
        parts.push_back("sensor noise " + list(fx.sensor_noise, d.plant.outputs));
    }
    if (fx.adc_on()) {
        parts.push_back("ADC bits " + list(fx.adc_bits, d.plant.outputs));
    }
    if (fx.delay_on()) {
        parts.push_back("delay " + shortest(fx.delay) + (fx.delay == 1.0 ? " sample" : " samples"));
    }
    if (fx.disturbance_on()) {
        const bool step = fx.disturbance == DisturbanceKind::step;
        const bool pulse = fx.disturbance == DisturbanceKind::pulse;
        std::string text = std::string("disturbance ") +
                           (step    ? "step"
                            : pulse ? "pulse"
                                    : "noise") +
                           " " + list(fx.disturbance_size, d.plant.inputs) + " from " +
                           shortest(fx.disturbance_at) + " s";
        if (pulse) {
            text += " for " + shortest(fx.disturbance_width) + " s";
        }
        parts.push_back(text);
    }
    std::string note = "effects: ";
    // Each part brings its own separator, so the seed can follow directly. The seed closes the
    // note whenever an effect is on, even one that draws nothing at random, such as a delay alone.
    for (const std::string& part : parts) {
        note += part + "; ";
    }
    return note + "seed " + std::to_string(seed);
}

std::string quantization_note(const Design& d) {
    // A design whose controller came as counts has no real gains to tell of, so its note is empty.
    if (!d.given_gains) {
        return {};
    }
    // snprintf cuts what does not fit. The longer text below needs at most 188 characters, with a
    // two-digit word length and both scales at 2147483647, so a longer wording may need a larger
    // buffer.
    char text[200];
    const auto shared_state = shared_state_scale(d.controller);
    const auto shared_output = shared_output_scale(d.controller);
    // One pair of figures is enough only when the state rows share a scale and the command rows do
    // too; otherwise both are listed row by row after the text. The figure in brackets is the
    // scale as a factor: 65536 shows as 2.0000.
    if (shared_state && shared_output) {
        std::snprintf(text, sizeof text,
                      "real gains quantized to %d-bit coefficients, each row's largest using the "
                      "full range or its sum kept within int32: state scale %d (%.4f), output "
                      "scale %d (%.4f)",
                      d.word_length, *shared_state, *shared_state / 32768.0, *shared_output,
                      *shared_output / 32768.0);
    } else {
        std::snprintf(text, sizeof text,
                      "real gains quantized to %d-bit coefficients, each row's largest using the "
                      "full range or its sum kept within int32: ",
                      d.word_length);
    }
    std::string note = text;
    if (!shared_state || !shared_output) {
        note += "state scales " + state_scale_text(d.controller) + ", output scales " +
                output_scale_text(d.controller);
    }
    // Ranges the file gave itself are not repeated; only those read_controller chose are listed.
    if (!d.state_range_chosen) {
        return note;
    }
    note += "; state ranges chosen by the worst-case bound:";
    for (std::size_t i = 0; i < d.controller.states; ++i) {
        note += (i == 0 ? " " : ", ") + shortest(d.state_range[i]);
    }
    return note;
}

}  // namespace study
