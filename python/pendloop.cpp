// The Python module pendloop: designs read as pend_study reads them, and the study's subcommands
// run on them by the engine. Each result is the subcommand's JSON, parsed by Python's json
// module (the one output contract) when first read, with numpy arrays of what its data files
// hold.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "deploy.h"
#include "design.h"
#include "design_file.h"
#include "float_rules.h"
#include "loop_json.h"
#include "map.h"
#include "margin.h"
#include "output_file.h"
#include "progress.h"
#include "realize.h"
#include "run.h"
#include "scale.h"
#include "settle.h"
#include "sha256.h"
#include "tables.h"
#include "tables_header.h"
#include "wordlength.h"

namespace py = pybind11;

namespace study::python {

namespace {

// A design and where it came from; a null design is the program's own loop.
struct PyDesign {
    // Shared, so that a scenario or a result's stored printer can keep the design alive after the
    // Python object is gone.
    std::shared_ptr<const Design> design;
    DesignSource source;
    std::string text;  // the TOML it was read from
};

// pybind11 turns this into a Python ValueError. Being noreturn, it can end a function that has a
// value to return, as in toml_value.
[[noreturn]] void refuse(const std::string& message) {
    throw py::value_error(message);
}

// A design argument: None (the program's loop) or a Design, taken without a copy.
using DesignArg = std::optional<std::reference_wrapper<const PyDesign>>;

// The design is parsed first because the source's note is computed from it. The hash is of the
// text exactly as given, so the same text under another name has the same sha256.
PyDesign parsed(const std::string& text, const std::string& name) {
    PyDesign d;
    try {
        d.design = std::make_shared<const Design>(parse_design(text, name));
    } catch (const DesignError& e) {
        refuse(e.what());
    }
    d.source = {name, sha256_hex(text), quantization_note(*d.design)};
    d.text = text;
    return d;
}

// The text kept for toml() is the file's raw bytes, not a rewriting of the parsed design, so
// comments and layout survive.
PyDesign load(const std::string& path) {
    PyDesign d;
    try {
        d.design = std::make_shared<const Design>(read_design(path));
    } catch (const DesignError& e) {
        refuse(e.what());
    }
    std::string why;
    // A failed hash is reported through why, which is looked at only after the source is filled.
    d.source = {path, file_sha256_hex(path, why), quantization_note(*d.design)};
    if (!why.empty()) {
        refuse(path + ": " + why);
    }
    // Binary mode, so no newline is translated between the file and the text.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    d.text = bytes.str();
    return d;
}

// design and source stay empty here. The null design is what is_program, the repr and design_of
// test, so it must not be filled with a copy of the program's design.
PyDesign program() {
    PyDesign d;
    d.text = design_text(program_design(), "The program's loop.");
    return d;
}

// The one place where a null design is resolved. Code that needs matrices, names or shapes goes
// through it, while code that must tell the program's loop apart looks at d.design itself.
const Design& design_of(const PyDesign& d) {
    return d.design ? *d.design : program_design();
}

// The shortest text that reads back to v, always a TOML float ("1.0", not "1"), or TOML's inf
// and nan, which the reader refuses by name.
std::string real_text(double v) {
    char text[64];
    const auto [end, error] = std::to_chars(text, text + sizeof text, v);
    std::string s(text, error == std::errc() ? end : text);
    // A whole number comes out of to_chars without a point and would be a TOML integer: 1 becomes
    // 1.0. A point or an exponent already makes it a float, and the n in the search set catches
    // inf and nan.
    if (s.find_first_of(".eEn") == std::string::npos) {
        s += ".0";
    }
    return s;
}

std::string quoted(const std::string& s) {
    std::string q = "\"";
    for (const char c : s) {
        // These two would end the string or start an escape, so each gets a backslash in front:
        // a"b is written as "a\"b".
        if (c == '"' || c == '\\') {
            q += '\\';
        }
        q += c;
    }
    return q + "\"";
}

// A Python value as TOML: bool, int, float, str, a dict as an inline table, a sequence (or a
// numpy array) as an array.
std::string toml_value(const py::handle& v, const std::string& key) {
    // Before the int test, because Python's bool is a subclass of int and True would otherwise be
    // printed as a number's text, with a capital letter TOML does not accept.
    if (py::isinstance<py::bool_>(v)) {
        return v.cast<bool>() ? "true" : "false";
    }
    if (py::isinstance<py::str>(v)) {
        return quoted(v.cast<std::string>());
    }
    if (py::isinstance<py::int_>(v)) {
        // Python prints the integer, so a value too large for any C++ type does not overflow here;
        // the design reader gets it as written.
        return py::str(v).cast<std::string>();
    }
    if (py::isinstance<py::float_>(v)) {
        return real_text(v.cast<double>());
    }
    // tolist gives nested Python lists for an array and a plain Python number for a numpy scalar,
    // and the recursion then handles those. A matrix thus becomes an array of row arrays.
    if (py::hasattr(v, "tolist")) {  // numpy arrays and scalars
        return toml_value(v.attr("tolist")(), key);
    }
    if (py::isinstance<py::dict>(v)) {
        std::string t = "{";
        for (const auto& [k, item] : v.cast<py::dict>()) {
            const std::string name = py::str(k).cast<std::string>();
            // A size above 1 means an entry has been written after the opening brace. The dict
            // {"a": 1, "b": 2} becomes { a = 1, b = 2 }.
            t += t.size() > 1 ? ", " : " ";
            t += name;
            t += " = ";
            // The path grows with each level, so a bad value deep in a dict is reported as
            // table.key.inner.
            std::string at = key;
            at += '.';
            at += name;
            t += toml_value(item, at);
        }
        return t + " }";
    }
    // Strings and dicts have been handled above; a string is a sequence too and would otherwise be
    // taken apart into characters. Elements keep the path of their list, without an index.
    if (py::isinstance<py::sequence>(v)) {
        std::string t = "[";
        for (const auto& item : v.cast<py::sequence>()) {
            t += t.size() > 1 ? ", " : "";
            t += toml_value(item, key);
        }
        return t + "]";
    }
    refuse(key + ": not a number, string, list or dict: " + py::repr(v).cast<std::string>());
}

void toml_table(std::string& text, const std::string& name, const py::dict& keys) {
    // An empty dict leaves the table out altogether, so the reader treats it as not given rather
    // than as given and empty.
    if (keys.empty()) {
        return;
    }
    text += "\n[" + name + "]\n";
    for (const auto& [k, v] : keys) {
        const std::string key = py::str(k).cast<std::string>();
        text += key;
        text += " = ";
        std::string at = name;
        at += '.';
        at += key;
        text += toml_value(v, at);
        text += '\n';
    }
}

// The design file's text of a plant given as a scipy.signal.StateSpace (continuous when its dt
// is None) or as (A, B, C, D), and the other tables' keys: read back by the design file's reader,
// so its checks and messages are the same.
std::string statespace_text(const py::object& plant, const py::dict& controller,
                            const std::optional<double>& sample_time, bool continuous,
                            const py::dict& sensors, const py::dict& actuator,
                            const py::dict& judge, const py::dict& plant_keys) {
    py::object a;
    py::object b;
    py::object c;
    py::object d;
    // Both attributes are asked for, so any object with this shape is accepted and scipy need not
    // be imported.
    if (py::hasattr(plant, "A") && py::hasattr(plant, "dt")) {
        a = plant.attr("A");
        b = plant.attr("B");
        c = plant.attr("C");
        d = plant.attr("D");
        const py::object dt = plant.attr("dt");
        if (dt.is_none()) {
            // A StateSpace without dt is continuous whatever the argument says; sample_time is
            // then required below.
            continuous = true;
        } else if (sample_time && *sample_time != dt.cast<double>()) {
            // The comparison is exact. A sample_time equal to dt is redundant and accepted; 0.01
            // against a dt of 0.02 is refused rather than one of them silently chosen.
            refuse("sample_time: " + real_text(*sample_time) + " is not the plant's dt, " +
                   real_text(dt.cast<double>()));
        } else {
            // A discrete StateSpace is reduced to the tuple form with its own dt as the sample
            // time. The second call takes the other branch, so this recurses once.
            return statespace_text(py::make_tuple(a, b, c, d), controller, dt.cast<double>(), false,
                                   sensors, actuator, judge, plant_keys);
        }
    } else {
        const auto abcd = plant.cast<py::sequence>();
        // The count is checked before the four elements are indexed. Their dimensions are left to
        // the design reader.
        if (abcd.size() != 4) {
            refuse("plant: not a StateSpace nor (A, B, C, D)");
        }
        a = abcd[0];
        b = abcd[1];
        c = abcd[2];
        d = abcd[3];
    }
    // For a discrete plant a missing sample_time is let through: the key is simply not written and
    // the reader decides.
    if (continuous && !sample_time) {
        refuse("sample_time: a continuous plant needs one");
    }
    std::string text = "# Built by pendloop.Design.from_statespace.\n";
    // This has to come before the first table: in TOML a key after a [table] header belongs to
    // that table.
    if (sample_time) {
        text += "sample_time = " + real_text(*sample_time) + "\n";
    }
    py::dict plant_table;
    plant_table["A"] = a;
    plant_table["B"] = b;
    plant_table["C"] = c;
    plant_table["D"] = d;
    if (continuous) {
        plant_table["continuous"] = true;
    }
    // Added last, so a key here would replace one set above. from_statespace passes only initial,
    // states, inputs and outputs, which do not collide with the matrices.
    for (const auto& [k, v] : plant_keys) {
        plant_table[k] = v;
    }
    toml_table(text, "plant", plant_table);
    toml_table(text, "sensors", sensors);
    toml_table(text, "actuator", actuator);
    toml_table(text, "controller", controller);
    toml_table(text, "judge", judge);
    return text;
}

// A subcommand's result: its JSON document's keys as attributes, and json_text the document,
// made on first use (a short run's JSON, printed and parsed, takes many times its loop); its
// other attributes (arrays, designs) are set at once.
struct Result {
    // Doubles as the state of the object: set means that the fields are still to be made, empty
    // means that __dict__ is complete.
    std::function<std::string()> print;  // the document; empty once the fields are made
};

// json.loads, looked up once and kept for the interpreter's life: a static py::object would be
// destroyed after the interpreter has ended.
const py::object& json_loads() {
    // Allocated and deliberately never deleted, so its reference count is not touched during
    // static destruction.
    static const auto* const loads = new py::object(py::module_::import("json").attr("loads"));
    return *loads;
}

// Makes the fields of `self` from its document, once: the JSON's keys in their order, json_text,
// then the attributes set before (an attribute of the same name as a key keeps its value).
void make_fields(const py::object& self) {
    // A reference to the C++ object inside the Python one, so emptying print below is seen by
    // every later call.
    auto& result = self.cast<Result&>();
    if (!result.print) {
        return;
    }
    const std::string json = result.print();
    // Dropping the function also frees what it captured, for a run its scenario and summary; from
    // here on the fields are the only copy.
    result.print = nullptr;
    const py::dict fields = json_loads()(json);
    // own is the live attribute dict and set_before a copy of it. Clearing and refilling puts the
    // document's keys first, in their order. The final update restores the earlier attributes, so
    // if the document had a key called history, the array set by run would still win.
    py::dict own = self.attr("__dict__");
    const py::dict set_before = own.attr("copy")();
    own.clear();
    own.attr("update")(fields);
    own["json_text"] = json;
    own.attr("update")(set_before);
}

py::object result_of(std::function<std::string()> print) {
    return py::cast(Result{std::move(print)});
}

// The result of a document printed already.
py::object result_of(std::string json) {
    // The lambda converts to std::function but not to std::string, so this call picks the overload
    // above and does not recurse.
    return result_of([json = std::move(json)] { return json; });
}

// The keyword arguments of a run's scenario, checked as the command line checks its options.
struct ScenarioArgs {
    double reference = loop::kReference;
    // Unset is kept apart from a given value: scenario_of then falls back on the design's own
    // initial state.
    std::optional<std::vector<double>> initial;
    std::int64_t steps = loop::kSteps;
    std::string controller = "fixed";
    // Optional for the same reason: with the ideal controller, giving overflow or rounding at all
    // is an error, even at a value that is otherwise allowed.
    std::optional<std::string> overflow;
    std::optional<std::string> rounding;
    std::uint64_t seed = 1;
};

void check_choice(const char* name, const std::optional<std::string>& value, const char* a,
                  const char* b) {
    // An unset option passes: it is not replaced by a default here.
    if (value && *value != a && *value != b) {
        refuse(std::string(name) + ": " + *value + " is not " + a + " or " + b);
    }
}

// Both ends are allowed. The value is widened to 64 bits at the call, so an unsigned or int
// argument is compared without wrapping.
void check_range(const char* name, std::int64_t v, std::int64_t lo, std::int64_t hi) {
    if (v < lo || v > hi) {
        refuse(std::string(name) + ": " + std::to_string(v) + " is outside " + std::to_string(lo) +
               " to " + std::to_string(hi));
    }
}

// Turns keyword arguments into a Scenario and refuses the first bad one with its name in the
// message. Every study function here that runs a loop comes through it, so a check added here
// holds for all of them.
Scenario scenario_of(const PyDesign& d, const ScenarioArgs& a) {
    if (!std::isfinite(a.reference)) {
        refuse("reference: not a finite number");
    }
    // The upper limit also makes the narrowing to 32 bits further down lossless.
    check_range("steps", a.steps, 1, 10000000);
    if (a.controller != "fixed" && a.controller != "ideal") {
        refuse("controller: " + a.controller + " is not fixed or ideal");
    }
    check_choice("overflow", a.overflow, "wrap", "saturate");
    check_choice("rounding", a.rounding, "floor", "nearest");
    // When both are given the message names overflow alone.
    if (a.controller == "ideal" && (a.overflow || a.rounding)) {
        refuse(std::string(a.overflow ? "overflow" : "rounding") +
               ": applies to the fixed-point controller only, not to controller ideal");
    }
    // The field is unsigned but the accepted range ends at the signed maximum, so a larger seed is
    // refused here.
    if (a.seed > static_cast<std::uint64_t>(INT64_MAX)) {
        refuse("seed: " + std::to_string(a.seed) + " is outside 0 to 2^63 - 1");
    }
    Scenario s;
    s.reference = a.reference;
    s.steps = static_cast<std::int32_t>(a.steps);
    s.design = d.design;
    s.seed = a.seed;
    // The raw pointer may be null, which stands for the program's loop. An unset overflow or
    // rounding is passed as an empty string.
    s.controller = chosen_variant(d.design.get(), a.controller == "ideal", a.overflow.value_or(""),
                                  a.rounding.value_or(""));
    const std::size_t n = design_of(d).plant.states;
    // Three cases: a given initial state wins, then the design's own, and for the program's loop
    // without either, s.initial keeps the value Scenario starts with.
    if (d.design && !a.initial) {
        s.initial = d.design->initial;
    } else if (a.initial) {
        // The length is settled before the loop indexes the vector with the plant's state count:
        // three values for a plant of four states are refused, not padded.
        if (a.initial->size() != n) {
            refuse("initial: the plant has " + std::to_string(n) + " states, not " +
                   std::to_string(a.initial->size()));
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (!std::isfinite((*a.initial)[i])) {
                refuse("initial: not a finite number: " + real_text((*a.initial)[i]));
            }
            s.initial[i] = (*a.initial)[i];
        }
    }
    return s;
}

// Runs `work` on a thread of its own while the calling thread, holding the GIL between waits,
// calls progress(done, total) and checks for signals every 50 ms: an exception there (the
// callback's, or KeyboardInterrupt from Ctrl-C) asks the work to stop, waits for it, and is
// raised.
template <class Work>
void watched(ProgressWatch& watch, const py::object& progress, Work&& work) {
    // All of these live on this stack frame and the worker uses them by reference, so no path may
    // leave the function before the worker is joined.
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            // An exception that escaped a thread's function would end the process. It is stored
            // here and rethrown on the calling thread after the join, which also makes reading it
            // free of a race.
            failure = std::current_exception();
        }
        const std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex, so the waiting side cannot test the flag and then miss the
        // notification.
        finished = true;
        ended.notify_all();
    });
    for (bool done = false; !done;) {
        {
            // Other Python threads can run during the wait. The order of the two declarations
            // matters: they are destroyed in reverse, so the mutex is unlocked before the GIL is
            // taken again and the worker is not held up by it.
            const py::gil_scoped_release release;
            std::unique_lock<std::mutex> lock(mutex);
            // True as soon as the work has ended, false after 50 ms without that. A short job
            // therefore does not wait out the interval.
            done = ended.wait_for(lock, std::chrono::milliseconds(50), [&] { return finished; });
        }
        // The error is held instead of thrown on the spot, because unwinding past a thread that is
        // not joined would terminate the process.
        std::optional<py::error_already_set> raised;
        if (!progress.is_none()) {
            try {
                // Also called in the pass that finds the work finished, so the callback runs at
                // least once and sees the final counts.
                progress(watch.done.load(), watch.total.load());
            } catch (py::error_already_set& e) {
                raised.emplace(std::move(e));
            }
        }
        // Runs pending Python signal handlers and returns nonzero with the Python error set; the
        // empty emplace then takes that error over. It is skipped when the callback has already
        // raised, so the first error is the one reported.
        if (!raised && PyErr_CheckSignals() != 0) {
            raised.emplace();
        }
        if (raised) {
            // The stop is a request: the join waits until the work notices it, with the GIL
            // released so that the rest of Python does not freeze meanwhile. If the work had
            // already ended, the callback's error still wins over its result.
            watch.stop.store(true);
            {
                const py::gil_scoped_release release;
                worker.join();
            }
            throw *raised;
        }
    }
    worker.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Runs one scenario and returns its summary lazily and its full history as an array. The
// simulation does not touch Python objects, so it can run without the GIL.
py::object run(const PyDesign& d, const ScenarioArgs& a) {
    Scenario s = scenario_of(d, a);
    std::vector<double> record;
    std::optional<RunSummary> summary;
    {
        const py::gil_scoped_release release;
        // One row a step, the time and then each output: 1000 steps of a loop with 3 outputs need
        // 4000 numbers. Reserving them avoids growing the vector during the run.
        record.reserve(static_cast<std::size_t>(s.steps) * (1 + output_names(s).size()));
        summary.emplace(run_scenario(s, nullptr, nullptr, false, &record));
    }
    const auto columns = static_cast<py::ssize_t>(1 + summary->outputs);
    // The JSON printed when first read, from copies of what it prints: the scenario holds the
    // design, so the result outlives the Design object it was run on.
    py::object result = result_of([source = d.source, scenario = std::move(s),
                                   summary = std::move(*summary)] {
        // Called later from make_fields, possibly after d is gone, so it may use only what the
        // closure captured by value.
        return printed_text([&](std::FILE* f) { print_run_json(f, source, scenario, summary); });
    });
    // The array takes the record's memory rather than a copy of it.
    const auto rows = static_cast<py::ssize_t>(record.size()) / columns;
    // The row count is taken above because the move empties record. The capsule owns the vector
    // and deletes it once no array refers to it; handing it to array_t as the base is what makes
    // numpy wrap the memory instead of copying it.
    auto* owned = new std::vector<double>(std::move(record));
    const py::capsule free_record(owned,
                                  [](void* p) { delete static_cast<std::vector<double>*>(p); });
    result.attr("history") = py::array_t<double>({rows, columns}, owned->data(), free_record);
    return result;
}

// Unlike run, this prints its document at once, so the printer may refer to so and rows, which end
// with this function.
py::object settle_of(const PyDesign& d, const ScenarioArgs& a, const py::object& progress) {
    SettleOptions so;
    so.base = scenario_of(d, a);
    ProgressWatch watch;
    // The work reports its progress and sees the stop request through this pointer. The watch is a
    // local, which holds because watched joins the worker before it returns or throws.
    so.watch = &watch;
    std::vector<SettleRow> rows;
    watched(watch, progress, [&] { rows = settle(so); });
    return result_of(
        printed_text([&](std::FILE* f) { print_settle_json(f, d.source, so.base, rows); }));
}

py::object margin_of(const PyDesign& d, const ScenarioArgs& a,
                     const std::optional<std::string>& state, unsigned threads, std::int64_t trials,
                     const py::object& progress) {
    MarginOptions mo;
    mo.base = scenario_of(d, a);
    // The ranges are checked before the worker is started, so bad arguments raise without any work
    // done.
    check_range("threads", threads, 1, 1024);
    check_range("trials", trials, 1, 1000000);
    mo.threads = threads;
    mo.trials = trials;
    // The name is turned into the index the study uses. Unset leaves mo.state as MarginOptions
    // starts it.
    if (state) {
        const Design& design = design_of(d);
        std::string listed;
        bool known = false;
        for (std::size_t i = 0; i < design.plant.states; ++i) {
            // The loop goes on after a match because the message needs the complete list of names.
            listed += (i == 0 ? "" : ", ") + design.state_names[i];
            if (design.state_names[i] == *state) {
                mo.state = i;
                known = true;
            }
        }
        if (!known) {
            refuse("state: not a state of the plant: " + *state + " (" + listed + ")");
        }
    }
    ProgressWatch watch;
    mo.watch = &watch;
    std::vector<MarginRow> rows;
    watched(watch, progress, [&] { rows = margin(mo); });
    return result_of(printed_text([&](std::FILE* f) { print_margin_json(f, d.source, mo, rows); }));
}

py::object map_of(const PyDesign& d, const ScenarioArgs& a, const std::optional<std::string>& x,
                  const std::optional<std::string>& y, const std::string& controllers, int grid,
                  unsigned threads, int trials, const py::object& progress) {
    MapOptions mo;
    mo.base = scenario_of(d, a);
    check_range("grid", grid, 2, 4001);
    check_range("threads", threads, 1, 1024);
    // The upper limit is the map's own constant.
    check_range("trials", trials, 1, kMapTrialsLimit);
    mo.grid = grid;
    mo.threads = threads;
    mo.trials = trials;
    // Null for the program's loop and also for a design that has_program_shape accepts. The axis
    // parser gets this pointer, so those two cases are read alike, and another design brings its
    // own names.
    const Design* named = d.design && !has_program_shape(*d.design) ? d.design.get() : nullptr;
    // These defaults name the program's axes. default_map_axes is told which texts the caller gave
    // and may change the two strings, so it must run before they are parsed.
    std::string x_text = x.value_or("angle:-0.6:1.8");
    std::string y_text = y.value_or("rate:-20:35");
    default_map_axes(named, x.has_value(), y.has_value(), x_text, y_text);
    // The tuples carry pointers, so the parser writes straight into mo.x and mo.y. x is handled
    // completely before y, and its errors are reported first.
    for (const auto& [name, text, axis] :
         {std::tuple("x", &x_text, &mo.x), std::tuple("y", &y_text, &mo.y)}) {
        if (std::string why = parse_axis(*text, *axis, named); !why.empty()) {
            refuse(std::string(name) + ": " + why);
        }
        // An axis can parse and still overflow when it is divided into cells, so this is checked
        // apart, with the grid that was set above.
        if (!axis_finite(*axis, mo.grid)) {
            refuse(std::string(name) + ": " + *text + ": on a grid of " + std::to_string(grid) +
                   ", its cells' values or width are not finite");
        }
    }
    if (std::string why = parse_controllers(controllers, mo.variants); !why.empty()) {
        refuse("controllers: " + why);
    }
    // Needs both axes parsed. Two axes on one value would have the second overwrite the first in
    // each cell.
    if (mo.x.same_value(mo.y)) {
        refuse(std::string("x and y: both set the ") + axis_name(mo.x));
    }
    ProgressWatch watch;
    mo.watch = &watch;
    MapResult r;
    watched(watch, progress, [&] { r = map(mo); });
    py::object result =
        result_of(printed_text([&](std::FILE* f) { print_map_json(f, d.source, mo, r); }));
    // The cells as the data file holds them, row i the y value, column j the x value.
    const auto n = static_cast<py::ssize_t>(grid);
    py::dict kept;
    py::dict share;
    for (std::size_t v = 0; v < r.variants.size(); ++v) {
        // Filled in row-major order, as the flat cells are stored: on a grid of 201, the cell of
        // row 2 and column 5 is number 2 * 201 + 5 = 407.
        py::array_t<std::uint8_t> k({n, n});
        std::copy(r.kept[v].begin(), r.kept[v].end(), k.mutable_data());
        py::array_t<double> s({n, n});
        for (std::size_t i = 0; i < r.kept[v].size(); ++i) {
            // The cast keeps this from being an integer division: 3 of 4 trials kept gives 0.75.
            // With one trial each cell is 0 or 1.
            s.mutable_data()[i] = r.kept[v][i] / static_cast<double>(r.trials);
        }
        // Both dicts use the same keys, the variants' names, so kept[name] and kept_share[name]
        // describe the same controller.
        kept[variant_name(r.variants[v])] = k;
        share[variant_name(r.variants[v])] = s;
    }
    py::array_t<double> xs(n);
    py::array_t<double> ys(n);
    for (int i = 0; i < grid; ++i) {
        // Taken from the result's axes with the same grid and index as the cells, so x_values[j]
        // belongs to column j and y_values[i] to row i.
        xs.mutable_data()[i] = axis_value(r.x, grid, i);
        ys.mutable_data()[i] = axis_value(r.y, grid, i);
    }
    result.attr("kept") = kept;
    result.attr("kept_share") = share;
    result.attr("x_values") = xs;
    result.attr("y_values") = ys;
    return result;
}

// A design a subcommand made, as the file its --output writes: `about` its comment.
PyDesign made(const Design& design, const std::string& about, const std::string& name) {
    // The hash is taken of the generated text, so it equals that of a file with exactly this text,
    // comment included. The design is copied, since the caller's belongs to a result that is about
    // to be destroyed, and the note is left empty.
    PyDesign d;
    d.text = design_text(design, about);
    d.design = std::make_shared<const Design>(design);
    d.source = {name, sha256_hex(d.text), ""};
    return d;
}

// The scenario of scale, wordlength and realize: the design's own arithmetic.
Scenario design_scenario_of(const PyDesign& d, const ScenarioArgs& a) {
    // The arguments are still checked in full, then the controller chosen there is replaced by the
    // variant the design itself declares.
    Scenario s = scenario_of(d, a);
    s.controller = variant_of(design_of(d));
    return s;
}

py::object wordlength_of(const PyDesign& d, const ScenarioArgs& a, const std::pair<int, int>& bits,
                         const std::optional<double>& tolerance) {
    WordLengthOptions wo;
    wo.base = design_scenario_of(d, a);
    const auto [lo, hi] = bits;
    check_range("bits", lo, 2, 16);
    check_range("bits", hi, 2, 16);
    // Equal ends are allowed and study a single word length: (8, 8).
    if (lo > hi) {
        refuse("bits: " + std::to_string(lo) + ".." + std::to_string(hi) +
               " is reversed: LO comes first");
    }
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // too.
    if (tolerance && !(*tolerance > 0.0 && std::isfinite(*tolerance))) {
        refuse("tolerance: " + real_text(*tolerance) + " is not a finite number above 0");
    }
    wo.lo = lo;
    wo.hi = hi;
    wo.tolerance = tolerance;
    // Optional, so that the result can be constructed inside the scope without the GIL and still
    // be used after it.
    std::optional<WordLengthResult> result;
    {
        const py::gil_scoped_release release;
        result.emplace(wordlength(wo));
    }
    // The empty DesignSource stands for the design file that --output would have written: none is
    // written from Python, where the design is returned as an object instead.
    py::object r = result_of(printed_text(
        [&](std::FILE* f) { print_wordlength_json(f, d.source, wo, *result, DesignSource{}); }));
    // The design --output writes: the fewest bits'.
    r.attr("fewest_design") = py::none();
    // The attribute is set to None first, so it exists even when no word length qualified.
    if (result->fewest != kFewestBitsNone) {
        // The rows run from the most bits down to the fewest, so the distance from hi is the
        // index: with bits (6, 16) and a fewest of 9, it is row 16 - 9 = 7.
        const WordLengthRow& row = result->rows[static_cast<std::size_t>(hi - result->fewest)];
        r.attr("fewest_design") =
            made(row.design,
                 "A design's real gains at " + std::to_string(result->fewest) +
                     "-bit coefficients, by pend_study wordlength",
                 "<wordlength>");
    }
    return r;
}

py::object realize_of(const PyDesign& d, const ScenarioArgs& a, const std::optional<int>& bits) {
    RealizeOptions ro;
    ro.base = design_scenario_of(d, a);
    if (bits) {
        check_range("bits", *bits, 2, 16);
    }
    // Passed on unset when not given. The width actually used comes back in result->bits, which is
    // what the design's comment quotes below.
    ro.bits = bits;
    std::optional<RealizeResult> result;
    {
        const py::gil_scoped_release release;
        result.emplace(realize(ro));
    }
    py::object r = result_of(printed_text(
        [&](std::FILE* f) { print_realize_json(f, d.source, ro, *result, DesignSource{}); }));
    // The design --output writes: the chosen realization.
    r.attr("chosen_design") = py::none();
    // chosen is an optional index into rows, so it is tested for presence, not for zero: row 0 is
    // a valid choice.
    if (result->chosen) {
        const RealizeRow& row = result->rows[*result->chosen];
        r.attr("chosen_design") =
            made(row.design,
                 std::string("The design's controller in the ") +
                     basis_name(row.realization.basis) + " basis at " +
                     std::to_string(result->bits) + "-bit coefficients, by pend_study realize",
                 "<realize>");
    }
    return r;
}

py::object tables_of(const PyDesign& d) {
    const Design& design = design_of(d);
    // Asked first, because a design that cannot be given as tables is refused with a ValueError
    // before a document or header is made.
    if (const std::string why = refused_tables(design); !why.empty()) {
        refuse(d.source.file + ": " + why);
    }
    py::object r = result_of(printed_text(
        [&](std::FILE* f) { print_tables_json(f, d.source, d.design, DesignSource{}); }));
    // Set on the object at once, so reading header does not make the JSON fields.
    r.attr("header") = tables_header(design);
    return r;
}

py::object deploy_of(const PyDesign& d, const ScenarioArgs& a, const std::optional<int>& bits,
                     double headroom, const std::optional<double>& tolerance, bool move_ranges) {
    DeployOptions options;
    options.base = design_scenario_of(d, a);
    if (bits) {
        check_range("bits", *bits, 2, 16);
    }
    // The negated form refuses NaN along with values outside the range; both ends are allowed.
    if (!(headroom >= 0.0 && headroom <= 15.0)) {
        refuse("headroom: " + real_text(headroom) + " is outside 0 to 15");
    }
    if (tolerance && !(*tolerance > 0.0 && std::isfinite(*tolerance))) {
        refuse("tolerance: " + real_text(*tolerance) + " is not a finite number above 0");
    }
    options.bits = bits;
    options.headroom = headroom;
    options.tolerance = tolerance;
    // The Python argument has the opposite sense: by default move_ranges is false, so the ranges
    // are kept.
    options.keep_ranges = !move_ranges;
    // Sends a design through its text and back, so that deploy works with the values a reader of
    // the written file would get. It is called while the GIL is released, so it must not touch
    // Python objects; a parse error leaves deploy as an exception.
    options.as_written = [](const Design& design) {
        return parse_design(design_text(design, ""), "deploy's design");
    };
    std::optional<DeployResult> result;
    {
        const py::gil_scoped_release release;
        result.emplace(deploy(options));
    }
    py::object r = result_of(printed_text([&](std::FILE* f) {
        print_deploy_json(f, d.source, options, *result, DesignSource{}, DesignSource{});
    }));
    // What --output's folder gets: the final design and its tables header.
    r.attr("final_design") = py::none();
    r.attr("header") = py::none();
    // Both attributes stay None when a stage failed, while the JSON still tells how far it came.
    // When done is set, the last stage's design is the final one, and the header is made from that
    // same design so the two agree.
    if (result->done) {
        const Design& final_design = result->stages.back().design;
        r.attr("final_design") = made(final_design, deploy_comment(*result), "<deploy>");
        r.attr("header") = tables_header(final_design);
    }
    return r;
}

py::object scale_of(const PyDesign& d, const ScenarioArgs& a, const std::optional<double>& up_to,
                    double headroom, bool keep_ranges) {
    ScaleOptions so;
    so.base = design_scenario_of(d, a);
    // The plain reference is wrapped in an optional so that one loop serves both values. An unset
    // up_to is skipped, and the negated comparison refuses NaN.
    for (const auto& [name, value] :
         {std::pair("reference", std::optional<double>(a.reference)), std::pair("up_to", up_to)}) {
        if (value && !(std::fabs(*value) <= kScaleReferenceLimit)) {
            refuse(std::string(name) + ": " + real_text(*value) +
                   " is outside -10 to 10, the references scale sizes for");
        }
    }
    // Equal is allowed: the range of references is then the single value. Without up_to there is
    // no upper end to compare.
    if (up_to && *up_to < a.reference) {
        refuse("up_to: " + real_text(*up_to) + " is below the reference, " +
               real_text(a.reference));
    }
    if (!(headroom >= 0.0 && headroom <= 15.0)) {
        refuse("headroom: " + real_text(headroom) + " is outside 0 to 15");
    }
    so.up_to = up_to;
    so.headroom = headroom;
    so.keep_ranges = keep_ranges;
    std::optional<ScaleStudy> study;
    {
        const py::gil_scoped_release release;
        study.emplace(scale_study(so));
    }
    // The arguments were valid but the study found no proposal, so this is a RuntimeError,
    // distinct from the ValueError that refuse raises.
    if (!study->why.empty()) {
        throw std::runtime_error("no proposal: " + study->why);
    }
    py::object r = result_of(printed_text([&](std::FILE* f) {
        // Printed at once, while study is still alive, since the printer refers to it.
        print_scale_json(f, d.source, so, study->proposal, study->in_scenario, study->swept,
                         study->bounds, study->before, study->after, DesignSource{}, study->moved);
    }));
    // The design --output writes.
    r.attr("proposed_design") =
        made(study->proposal.design, scale_comment(so, study->proposal), "<scale>");
    return r;
}

ScenarioArgs args(double reference, std::optional<std::vector<double>> initial, std::int64_t steps,
                  std::string controller, std::optional<std::string> overflow,
                  std::optional<std::string> rounding, std::uint64_t seed) {
    // Aggregate initialization goes by position and must follow the field order of ScenarioArgs.
    // overflow and rounding have the same type, so swapping them would still compile.
    return {reference,           std::move(initial),  steps, std::move(controller),
            std::move(overflow), std::move(rounding), seed};
}

std::string joined(const py::object& names) {
    // Tested first because a string is a sequence as well: "ideal" would otherwise become
    // "i,d,e,a,l". A list such as ["wrap/floor", "ideal"] gives "wrap/floor,ideal", the form
    // parse_controllers takes.
    if (py::isinstance<py::str>(names)) {
        return names.cast<std::string>();
    }
    std::string text;
    for (const auto& n : names.cast<py::sequence>()) {
        text += (text.empty() ? "" : ",") + n.cast<std::string>();
    }
    return text;
}

const PyDesign& chosen(const DesignArg& d) {
    // Built on the first call without a design and shared by later ones. It holds no Python
    // object, so destroying it after the interpreter has ended does no harm. The returned
    // reference to a given design lasts as long as the caller's argument.
    static const PyDesign kProgram = program();
    return d ? d->get() : kProgram;
}

}  // namespace

}  // namespace study::python

PYBIND11_MODULE(pendloop, m) {
    using namespace study;
    using namespace study::python;
    using py::arg;
    m.doc() = "The digital control loop's study (pend_study) on designs read from TOML or arrays";

    // dynamic_attr gives each Result the __dict__ that make_fields fills; without it no attribute
    // could be set from C++ or Python.
    py::class_<Result>(m, "Result", py::dynamic_attr(),
                       "A subcommand's result: its JSON's keys as attributes (made on first use), "
                       "json_text the JSON, and its arrays and designs")
        .def("__getattr__",
             [](const py::object& self, const std::string& name) -> py::object {
                 // Python calls __getattr__ only after the normal lookup has failed. Arrays and
                 // designs set at once are therefore found without making the JSON, and the first
                 // unknown name triggers it.
                 make_fields(self);
                 const py::dict own = self.attr("__dict__");
                 if (own.contains(name)) {
                     return own[name.c_str()];
                 }
                 // It must be an AttributeError: hasattr and getattr with a default rely on that
                 // type.
                 throw py::attribute_error("'pendloop.Result' object has no attribute '" + name +
                                           "'");
             })
        .def("__dir__",
             [](const py::object& self) {
                 make_fields(self);
                 // object's own __dir__ is called, because dir(self) would come back to this
                 // function and recurse.
                 return py::module_::import("builtins").attr("object").attr("__dir__")(self);
             })
        // Pickled with its fields made (a process pool's worker sends its results back so).
        .def(py::pickle(
            [](const py::object& self) {
                // The stored function cannot be pickled, so it is used up first and the dict alone
                // is saved. Unpickling gives a Result with an empty print and that dict, which
                // make_fields then treats as complete.
                make_fields(self);
                return py::dict(self.attr("__dict__"));
            },
            [](const py::dict& fields) { return std::make_pair(Result{}, fields); }))
        .def("__repr__", [](const py::object& self) {
            // Prints every field, so it makes them first; without that a fresh result would show
            // only the attributes set at once.
            make_fields(self);
            std::string text = "pendloop.Result(";
            for (const auto& [key, value] : self.attr("__dict__").cast<py::dict>()) {
                text += text.back() == '(' ? "" : ", ";
                text +=
                    py::str(key).cast<std::string>() + "=" + py::repr(value).cast<std::string>();
            }
            return text + ")";
        });

    py::class_<PyDesign>(m, "Design", "A loop's design: the program's, a design file's, or arrays'")
        .def_static(
            "from_statespace",
            [](const py::object& plant, const py::dict& controller,
               std::optional<double> sample_time, bool continuous, const py::dict& sensors,
               const py::dict& actuator, const py::dict& judge, const py::object& initial,
               const py::object& states, const py::object& inputs, const py::object& outputs) {
                // An argument left at None adds no key, so the design reader applies its own rule
                // for a missing one.
                py::dict plant_keys;
                for (const auto& [key, value] :
                     {std::pair("initial", initial), std::pair("states", states),
                      std::pair("inputs", inputs), std::pair("outputs", outputs)}) {
                    if (!value.is_none()) {
                        plant_keys[key] = value;
                    }
                }
                // Even arrays go through TOML text, so toml() returns something that load can read
                // back and sha256 is the hash of that text.
                const std::string text = statespace_text(plant, controller, sample_time, continuous,
                                                         sensors, actuator, judge, plant_keys);
                return parsed(text, "<statespace>");
            },
            arg("plant"), py::kw_only(), arg("controller"), arg("sample_time") = py::none(),
            arg("continuous") = false, arg("sensors") = py::dict(), arg("actuator") = py::dict(),
            arg("judge") = py::dict(), arg("initial") = py::none(), arg("states") = py::none(),
            arg("inputs") = py::none(), arg("outputs") = py::none(),
            "A design of a plant (a scipy.signal.StateSpace, or (A, B, C, D)) and the design "
            "file's tables as dicts of its keys")
        .def(
            "toml", [](const PyDesign& d) { return d.text; }, "The design's TOML text")
        .def_property_readonly("file", [](const PyDesign& d) { return d.source.file; })
        .def_property_readonly("sha256", [](const PyDesign& d) { return d.source.sha256; })
        .def_property_readonly("quantization", [](const PyDesign& d) { return d.source.note; })
        .def_property_readonly("is_program", [](const PyDesign& d) { return !d.design; })
        .def_property_readonly("states",
                               [](const PyDesign& d) { return design_of(d).plant.states; })
        .def_property_readonly("inputs",
                               [](const PyDesign& d) { return design_of(d).shape().drives; })
        .def_property_readonly("outputs",
                               [](const PyDesign& d) { return design_of(d).shape().sensors; })
        .def_property_readonly(
            "controller_states",
            [](const PyDesign& d) { return design_of(d).shape().controller_states; })
        .def_property_readonly("sample_time",
                               [](const PyDesign& d) { return design_of(d).sample_time; })
        .def_property_readonly("continuous",
                               [](const PyDesign& d) { return design_of(d).continuous; })
        .def_property_readonly("state_names",
                               [](const PyDesign& d) { return design_of(d).state_names; })
        .def_property_readonly("input_names",
                               [](const PyDesign& d) { return design_of(d).input_names; })
        .def_property_readonly("output_names",
                               [](const PyDesign& d) { return design_of(d).output_names; })
        .def("__repr__", [](const PyDesign& d) {
            return "<pendloop.Design " + (d.design ? d.source.file : std::string("program")) + ">";
        });

    m.def("load", &load, arg("path"),
          "The design file at path, read as pend_study --design reads it");
    m.def(
        "loads", [](const std::string& text) { return parsed(text, "<string>"); }, arg("text"),
        "A design from its TOML text");
    m.def("program", &program, "The program's own loop");

    // Each lambda below flattens its keyword arguments through args and replaces a missing design
    // by the program's. Everything after design is keyword-only, so arguments can be added without
    // breaking callers.
    m.def(
        "run",
        [](const DesignArg& design, double reference, std::optional<std::vector<double>> initial,
           std::int64_t steps, std::string controller, std::optional<std::string> overflow,
           std::optional<std::string> rounding, std::uint64_t seed) {
            return run(chosen(design),
                       args(reference, std::move(initial), steps, std::move(controller),
                            std::move(overflow), std::move(rounding), seed));
        },
        arg("design") = py::none(), py::kw_only(), arg("reference") = loop::kReference,
        arg("initial") = py::none(), arg("steps") = loop::kSteps, arg("controller") = "fixed",
        arg("overflow") = py::none(), arg("rounding") = py::none(), arg("seed") = 1,
        "pend_study run: the run's JSON as attributes, and history (time and every output a "
        "step)");
    // There is no controller, overflow or rounding keyword, because settle runs every controller
    // itself; "fixed" with both unset just passes the checks of scenario_of.
    m.def(
        "settle",
        [](const DesignArg& design, double reference, std::optional<std::vector<double>> initial,
           std::int64_t steps, std::uint64_t seed, const py::object& progress) {
            return settle_of(chosen(design),
                             args(reference, std::move(initial), steps, "fixed", std::nullopt,
                                  std::nullopt, seed),
                             progress);
        },
        arg("design") = py::none(), py::kw_only(), arg("reference") = loop::kReference,
        arg("initial") = py::none(), arg("steps") = 10000, arg("seed") = 1,
        arg("progress") = py::none(), "pend_study settle: the long run of every controller");
    // The default for threads is evaluated once, when the module is imported, and not at each
    // call.
    m.def(
        "margin",
        [](const DesignArg& design, double reference, std::optional<std::vector<double>> initial,
           std::int64_t steps, const std::optional<std::string>& state, unsigned threads,
           std::int64_t trials, std::uint64_t seed, const py::object& progress) {
            return margin_of(chosen(design),
                             args(reference, std::move(initial), steps, "fixed", std::nullopt,
                                  std::nullopt, seed),
                             state, threads, trials, progress);
        },
        arg("design") = py::none(), py::kw_only(), arg("reference") = loop::kReference,
        arg("initial") = py::none(), arg("steps") = 2000, arg("state") = py::none(),
        arg("threads") = available_cores(), arg("trials") = 1, arg("seed") = 1,
        arg("progress") = py::none(),
        "pend_study margin: the largest reference and initial state each controller keeps");
    // The seed is fixed at 1 here and is not a keyword, as for wordlength, realize and deploy.
    m.def(
        "scale",
        [](const DesignArg& design, double reference, std::optional<std::vector<double>> initial,
           std::int64_t steps, std::optional<double> up_to, double headroom, bool keep_ranges) {
            return scale_of(
                chosen(design),
                args(reference, std::move(initial), steps, "fixed", std::nullopt, std::nullopt, 1),
                up_to, headroom, keep_ranges);
        },
        arg("design") = py::none(), py::kw_only(), arg("reference") = loop::kReference,
        arg("initial") = py::none(), arg("steps") = kScaleMarginSteps, arg("up_to") = py::none(),
        arg("headroom") = 0.5, arg("keep_ranges") = false,
        "pend_study scale: each count's peak, bound and headroom, and a proposal "
        "(proposed_design, the design --output writes); RuntimeError when there is none");
    // bits is a pair with both ends included; the default studies eleven word lengths, 6 to 16.
    m.def(
        "wordlength",
        [](const DesignArg& design, double reference, std::optional<std::vector<double>> initial,
           std::int64_t steps, std::pair<int, int> bits, std::optional<double> tolerance) {
            return wordlength_of(
                chosen(design),
                args(reference, std::move(initial), steps, "fixed", std::nullopt, std::nullopt, 1),
                bits, tolerance);
        },
        arg("design") = py::none(), py::kw_only(), arg("reference") = loop::kReference,
        arg("initial") = py::none(), arg("steps") = 10000, arg("bits") = std::pair(6, 16),
        arg("tolerance") = py::none(),
        "pend_study wordlength: the design's real gains at each word length (bits=(lo, hi)); "
        "fewest_design the design of the fewest bits, or None");
    // bits left at None is handed on as unset, and chosen_design is None when no row was chosen.
    m.def(
        "realize",
        [](const DesignArg& design, double reference, std::optional<std::vector<double>> initial,
           std::int64_t steps, std::optional<int> bits) {
            return realize_of(
                chosen(design),
                args(reference, std::move(initial), steps, "fixed", std::nullopt, std::nullopt, 1),
                bits);
        },
        arg("design") = py::none(), py::kw_only(), arg("reference") = loop::kReference,
        arg("initial") = py::none(), arg("steps") = 10000, arg("bits") = py::none(),
        "pend_study realize: the controller in other state bases; chosen_design the one chosen, "
        "or None");
    m.def(
        "tables", [](const DesignArg& design) { return tables_of(chosen(design)); },
        arg("design") = py::none(),
        "pend_study tables: each controller row's largest sum; header the header's text");
    // No steps keyword here: the scenario gets loop::kSteps, where wordlength and realize default
    // to 10000.
    m.def(
        "deploy",
        [](const DesignArg& design, double reference, std::optional<std::vector<double>> initial,
           std::optional<int> bits, double headroom, std::optional<double> tolerance,
           bool move_ranges) {
            return deploy_of(chosen(design),
                             args(reference, std::move(initial), loop::kSteps, "fixed",
                                  std::nullopt, std::nullopt, 1),
                             bits, headroom, tolerance, move_ranges);
        },
        arg("design") = py::none(), py::kw_only(), arg("reference") = loop::kReference,
        arg("initial") = py::none(), arg("bits") = py::none(), arg("headroom") = 0.5,
        arg("tolerance") = py::none(), arg("move_ranges") = false,
        "pend_study deploy: realize, scale, wordlength and tables in turn; final_design and "
        "header what its folder gets (None when a step failed), its written files null");
    // There is no initial keyword: the scenario starts from the design's own initial state, or the
    // default for the program's loop. controllers may be one comma-separated string or a sequence
    // of names, which joined turns into such a string.
    m.def(
        "map",
        [](const DesignArg& design, double reference, std::int64_t steps,
           const std::optional<std::string>& x, const std::optional<std::string>& y,
           const py::object& controllers, int grid, unsigned threads, int trials,
           std::uint64_t seed, const py::object& progress) {
            return map_of(
                chosen(design),
                args(reference, std::nullopt, steps, "fixed", std::nullopt, std::nullopt, seed), x,
                y, joined(controllers), grid, threads, trials, progress);
        },
        arg("design") = py::none(), py::kw_only(), arg("reference") = loop::kReference,
        arg("steps") = 1000, arg("x") = py::none(), arg("y") = py::none(),
        arg("controllers") = "wrap/floor,saturate/floor,ideal", arg("grid") = 201,
        arg("threads") = available_cores(), arg("trials") = 1, arg("seed") = 1,
        arg("progress") = py::none(),
        "pend_study map: kept or lost over a grid; kept and kept_share hold each controller's "
        "cells as (grid, grid) arrays, row i at y_values[i], column j at x_values[j]");
}
