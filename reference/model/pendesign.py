"""Loops of any shape, from a design file: what `pend_study run --design F` computes, from the
definitions alone (docs/designs.md and the design file's format), sharing no code with the C++.

- reading a design file (tomllib): the program's keys (counts and scales, or real gains with a
  word length) and the keys of any shape (sample_time, the plant's names, initial state and
  continuous flag, the sensors' references, one range and reference gain per drive, physical
  gains with their state ranges, the judge's targets, tolerances and bounds), with the
  program's values as defaults where the shape is the program's;
- quantizing real gains to counts and scales, physical gains first brought to full scale;
- one step of the loop on n plant states, m drives, p sensors and k controller states, in each
  of the four fixed-point arithmetics and on the ideal controller;
- the judge (an output not finite, beyond its bound, an unstable mode beyond recovery, not at
  its target at the end), the history file and the run's JSON figures;
- margin: the largest reference and the largest initial value of a named state each controller
  keeps (pendmodel's grid search), within the state's limit, and its JSON figures; with trials,
  the values every trial (or half of them) keeps;
- the effects (pendeffects.py): seeded sensor noise, coarser ADCs, a late actuator and a
  disturbance, the noise pendnoise.py's.

The loop itself is Python's binary64 and integers, as pendmodel.py's is. Two things are not
exact here: a continuous plant's zero-order hold and the unstable modes of a plant of more than
one state need an eigen-solver or a matrix exponential, taken lazily from numpy and scipy
(Unavailable when they are missing). The hold is only checked against the one the program
reports, to 1e-12 (the model then runs the program's numbers); the modes decide verdicts the same
way except on knife edges, where |w . x| and its bound round differently.
"""

import dataclasses
import hashlib
import math
import re
import struct
import tomllib

import pendeffects
import pendjson
import pendmodel as m
import pendtext

# --- The program's loop as a design --------------------------------------------------------------

PROGRAM_SHAPE = (4, 1, 3, 4)  # plant states, drives, sensors, controller states
PROGRAM_STATES = ("angle", "position", "angle_rate", "velocity")
PROGRAM_INPUTS = ("drive",)
PROGRAM_OUTPUTS = ("angle", "position", "drive")
PROGRAM_PLANT = {
    "A": [list(row[:4]) for row in m.PLANT_STATE_ROWS],
    "B": [[row[4]] for row in m.PLANT_STATE_ROWS],
    "C": [list(row[:4]) for row in m.PLANT_OUTPUT_ROWS],
    "D": [[row[4]] for row in m.PLANT_OUTPUT_ROWS],
}
PROGRAM_COUNTS = (
    [list(row[:4]) for row in m.CONTROLLER_ROWS[:4]],
    [list(row[4:]) for row in m.CONTROLLER_ROWS[:4]],
    [list(m.CONTROLLER_ROWS[4][:4])],
    [list(m.CONTROLLER_ROWS[4][4:])],
)
PROGRAM_TOLERANCE = 0.05

MAX_STATES, MAX_CONTROLLER_STATES, MAX_SENSORS, MAX_DRIVES = 16, 16, 8, 4
NAME = re.compile(r"[a-z][a-z0-9_]*\Z")
SCALE_LIMIT = (1 << 31) - 1


class DesignError(ValueError):
    """A design file the programs refuse: the key and the reason."""

    def __init__(self, key, why):
        super().__init__(key + ": " + why)
        self.why = why


class Unavailable(RuntimeError):
    """numpy or scipy is needed here and missing."""


@dataclasses.dataclass(frozen=True)
class Design:
    file: str
    sha256: str
    sample_time: float
    states: tuple  # names, n
    inputs: tuple  # m
    outputs: tuple  # p
    plant: dict  # A, B, C, D as the file gives them (A and B continuous-time when continuous)
    continuous: bool
    initial: tuple
    sensor_range: tuple
    sensor_reference: tuple
    actuator_range: tuple
    reference_gain: tuple
    counts: tuple  # the controller's A (k x k), B (k x p), C (m x k), D (m x p) in int16
    state_scale: object  # int: every state row's; or a list of the k rows' when they differ
    output_scale: object  # int: every command row's; or a list of the m rows'
    overflow: str
    rounding: str
    word_length: int
    gains: str  # "counts", "full-scale" or "physical": what the file gave
    ideal_gains: tuple  # the ideal controller's A, B, C, D, on counts / 32768
    judged: tuple  # (output index, target: "reference" or a number, tolerance), in output order
    bounds: tuple  # (output index, bound), in output order
    discrete: dict = None  # the plant as run: the file's, or its hold once given (with_hold)
    effects: dict = None  # pendeffects.read's: noise, ADC, delay, disturbance (None: none)
    split: tuple = None  # a fractional delay's holds ({A, B} over the first part, the rest)

    @property
    def shape(self):
        return len(self.states), len(self.inputs), len(self.outputs), len(self.counts[0])

    @property
    def program_shape(self):
        return self.shape == PROGRAM_SHAPE

    def with_hold(self, a, b):
        """The continuous plant run as the discrete A and B given (C and D as they are)."""
        return dataclasses.replace(self, discrete={**self.plant, "A": a, "B": b})

    def with_split(self, first, rest):
        """A fractional delay run on the holds given of the sample's two parts ({A, B} each)."""
        return dataclasses.replace(self, split=(first, rest))


# --- Reading the file ----------------------------------------------------------------------------


def _number(v, key):
    """A finite float or an integer (a TOML boolean is neither), as a double."""
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        raise DesignError(key, "not a number")
    if isinstance(v, int) and not -(1 << 63) <= v < (1 << 63):
        raise DesignError(key, "an integer beyond int64")  # TOML's integers are 64-bit
    x = float(v)  # an integer rounded once to the nearest double, as a static_cast
    if not math.isfinite(x):
        raise DesignError(key, "not finite")
    return x


def _positive(v, key):
    x = _number(v, key)
    if not x > 0.0:
        raise DesignError(key, "not positive")
    return x


def _integer(v, key, lo, hi):
    if isinstance(v, bool) or not isinstance(v, int):
        raise DesignError(key, "not an integer")
    if not lo <= v <= hi:
        raise DesignError(key, "%d is outside %d..%d" % (v, lo, hi))
    return v


def _count(v, key):
    return _integer(v, key, m.INT16_MIN, m.INT16_MAX)


def _word(v, key, words):
    if v not in words:
        raise DesignError(key, "not one of " + ", ".join(words))
    return v


def _rows(value, key):
    if not isinstance(value, list):
        raise DesignError(key, "not an array of rows")
    return len(value)


def _columns(value, key):
    """The length of the first row of a matrix of at least one row."""
    if _rows(value, key) == 0 or not isinstance(value[0], list):
        raise DesignError(key, "not an array of rows")
    return len(value[0])


def _matrix(value, key, rows, cols, entry):
    if _rows(value, key) != rows:
        raise DesignError(key, "expected %d x %d, found %d rows" % (rows, cols, len(value)))
    out = []
    for i, row in enumerate(value):
        if not isinstance(row, list) or len(row) != cols:
            raise DesignError("%s[%d]" % (key, i), "expected a row of %d entries" % cols)
        out.append([entry(v, "%s[%d][%d]" % (key, i, j)) for j, v in enumerate(row)])
    return out


def _vector(value, key, length, entry):
    if not isinstance(value, list) or len(value) != length:
        raise DesignError(key, "expected %d values" % length)
    return tuple(entry(v, "%s[%d]" % (key, i)) for i, v in enumerate(value))


def _per_drive(value, key, drives, entry):
    """One number when there is one drive, or one per drive."""
    if drives == 1 and not isinstance(value, list):
        return (entry(value, key),)
    return _vector(value, key, drives, entry)


def _names(value, key, count):
    names = _vector(value, key, count, lambda v, k: v)
    for i, name in enumerate(names):
        if not isinstance(name, str) or not NAME.match(name):
            raise DesignError("%s[%d]" % (key, i), "not a name ([a-z][a-z0-9_]*)")
    if len(set(names)) != len(names):
        raise DesignError(key, "a name given twice")
    return names


def _table(parent, key, path, known):
    t = parent.get(key, {})
    if not isinstance(t, dict):
        raise DesignError(path + key, "not a table")
    for k in t:
        if k not in known:
            raise DesignError(path + key + "." + k, "unknown key (known: %s)" % ", ".join(known))
    return t


def _limit(count, key, lo, hi):
    if not lo <= count <= hi:
        raise DesignError(key, "%d is outside %d..%d" % (count, lo, hi))
    return count


def _read_plant(t):
    """The plant's four matrices: each one the file leaves out is the program's (which then
    fixes the shape; another shape must give all four)."""
    given = {key: t.get(key, PROGRAM_PLANT[key]) for key in "ABCD"}
    n = _limit(_rows(given["A"], "plant.A"), "plant.A", 1, MAX_STATES)
    drives = _limit(_columns(given["B"], "plant.B"), "plant.B", 1, MAX_DRIVES)
    p = _limit(_rows(given["C"], "plant.C"), "plant.C", 1, MAX_SENSORS)
    shape = {"A": (n, n), "B": (n, drives), "C": (p, n), "D": (p, drives)}
    return {
        key: _matrix(given[key], "plant." + key, *shape[key], _number) for key in "ABCD"
    }, (n, drives, p)


CONTROLLER_KEYS = ("A", "B", "C", "D", "state_scale", "output_scale", "overflow", "rounding",
                   "A_real", "B_real", "C_real", "D_real", "word_length", "gains", "state_range")
COUNT_KEYS = ("A", "B", "C", "D", "state_scale", "output_scale")
REAL_KEYS = ("A_real", "B_real", "C_real", "D_real", "word_length", "gains", "state_range")


def _controller_matrices(c, names, entry, drives, p):
    """A (k x k), B (k x p), C (m x k), D (m x p) under the given key names; k from A's rows."""
    for key in names:
        if key not in c:
            raise DesignError("controller." + key, "missing")
    a, b, cc, d = ("controller." + key for key in names)
    k = _limit(_rows(c[names[0]], a), a, 0, MAX_CONTROLLER_STATES)
    return (
        _matrix(c[names[0]], a, k, k, entry),
        _matrix(c[names[1]], b, k, p, entry),
        _matrix(c[names[2]], cc, drives, k, entry),
        _matrix(c[names[3]], d, drives, p, entry),
    )


def full_scale_of_physical(gains, state_range, sensor_range, actuator_range):
    """Gains in the plant's units brought to full scale: each entry times the range of the
    count it reads, over the range of the count it makes, in this order of operations."""
    a, b, c, d = gains
    return (
        [[(a[i][l] * state_range[l]) / state_range[i] for l in range(len(a[i]))]
         for i in range(len(a))],
        [[(b[i][s] * sensor_range[s]) / state_range[i] for s in range(len(b[i]))]
         for i in range(len(b))],
        [[(c[j][l] * state_range[l]) / actuator_range[j] for l in range(len(c[j]))]
         for j in range(len(c))],
        [[(d[j][s] * sensor_range[s]) / actuator_range[j] for s in range(len(d[j]))]
         for j in range(len(d))],
    )  # fmt: skip


def filter_bounds(gains, ranges):
    """The worst case of xc' = A xc + B e, u = C xc + D e from xc = 0 with every |e_c| <=
    ranges[c]: (states, commands), state i's sum over n >= 0 and c of |(A^n B)[i][c]| ranges[c],
    command j's sum over c of |D[j][c]| ranges[c] plus that of |(C A^n B)[j][c]| ranges[c]; None
    when A's powers do not die out. The sum over n ends once a power adds less than 1e-17 of the
    largest state's sum (then its terms are below the sums' last bits), and is given up after a
    million powers or once one is not finite. A power that repeats itself exactly (an integrator's)
    adds the same forever, past any million: None at once."""
    a, b, c, d = gains
    k, p = len(b), len(ranges)
    states = [0.0] * k
    commands = []
    for row in d:
        s = 0.0
        for v, r in zip(row, ranges):
            s += abs(v) * r
        commands.append(s)
    power = [list(row) for row in b]
    for n in range(1000000):
        term = 0.0
        largest = 0.0
        for i in range(k):
            for col in range(p):
                v = abs(power[i][col]) * ranges[col]
                states[i] += v
                term += v
            largest = states[i] if largest < states[i] else largest
        for j, row in enumerate(c):
            for col in range(p):
                cm = 0.0
                for i in range(k):
                    cm += row[i] * power[i][col]
                commands[j] += abs(cm) * ranges[col]
        if term == 0.0 or (n > 16 and term < 1e-17 * largest + 1e-300):
            return states, commands
        if n == 999999 or not math.isfinite(term):
            return None
        following = []
        for i in range(k):
            following.append([])
            for col in range(p):
                s = 0.0
                for l in range(k):
                    s += a[i][l] * power[l][col]
                following[i].append(s)
        if following == power:
            return None
        power = following
    return None


def per_row(scale, rows):
    """A scale (an int for every row, or a list of each row's) as a list of `rows` scales."""
    return list(scale) if isinstance(scale, list) else [scale] * rows


def shared_or_rows(scales):
    """A list of row scales as a design holds them: the one int when all agree (1 for no rows),
    else the list."""
    if not scales:
        return 1
    return scales[0] if all(v == scales[0] for v in scales) else list(scales)


def row_scales(design):
    """The k state rows' scales, then the m command rows'."""
    _, drives, _, k = design.shape
    return per_row(design.state_scale, k) + per_row(design.output_scale, drives)


def real_gain_rows(counts, state_scale, output_scale):
    """What counts stand for: (e / 32768) x (scale / 32768), each row by its own scale (an int
    scale is every row's of its equation)."""
    a, b, c, d = counts
    sa = per_row(state_scale, len(a))
    sc = per_row(output_scale, len(c))
    return (
        [[m.real_gain(e, s) for e in row] for row, s in zip(a, sa)],
        [[m.real_gain(e, s) for e in row] for row, s in zip(b, sa)],
        [[m.real_gain(e, s) for e in row] for row, s in zip(c, sc)],
        [[m.real_gain(e, s) for e in row] for row, s in zip(d, sc)],
    )


def _equation_scale(largest, bits):
    """ceil(largest x 2^30 / (2^(16-bits) (2^(bits-1) - 1))), at least 1; None beyond 2^31 - 1."""
    quotient = largest * 2.0**30 / (2.0 ** (16 - bits) * (2.0 ** (bits - 1) - 1.0))
    if not quotient <= float(SCALE_LIMIT):
        return None
    return max(math.ceil(quotient), 1)


def quantize(gains, bits):
    """Full-scale real gains (A, B, C, D) to counts of `bits`-bit words: each row's scale makes
    that row's largest |gain| fill the range (a row of a state equation over its A and B entries,
    of a command over its C and D entries), each entry the nearest multiple of 2^(16-bits) (halves
    away from zero) to gain x 2^30 / its row's scale. (counts, state scale, output scale), each
    scale one int when the rows agree, else the rows' list."""
    a, b, c, d = gains
    rows = [ra + rb for ra, rb in zip(a, b)] + [rc + rd for rc, rd in zip(c, d)]
    scales = []
    for i, row in enumerate(rows):
        scale = _equation_scale(max([abs(v) for v in row], default=0.0), bits)
        if scale is None:
            raise DesignError("controller", row_name(i, len(a), len(c)) +
                              "'s largest gain needs a scale beyond 2^31 - 1")  # fmt: skip
        scales.append(scale)
    return words_of(gains, scales, bits), shared_or_rows(scales[:len(a)]), shared_or_rows(
        scales[len(a):])  # fmt: skip


def words_of(gains, scales, bits):
    """The counts of full-scale gains on the k state rows' and m command rows' scales."""
    a, b, c, d = gains
    k = len(a)
    step = 2.0 ** (16 - bits)

    def words(table, first):
        return [[int(m.round_half_away(g * 2.0**30 / scales[first + i] / step) * step)
                 for g in row] for i, row in enumerate(table)]  # fmt: skip

    return words(a, 0), words(b, 0), words(c, k), words(d, k)


def quantize_within_int32(gains, bits):
    """quantize(gains, bits), then while a row's sum of |entries| x 32768 could leave int32, that
    row's scale raised to the larger of ceil(scale x sum / (2^31 - 1)) + 1 and scale +
    ceil(scale x 2^(16-bits) / 32768), and the gains quantized again: tables the compile-time
    kernel takes. DesignError when a scale would pass 2^31 - 1 or 64 raises leave a row past."""
    counts, state_scale, output_scale = quantize(gains, bits)
    k, drives = len(gains[0]), len(gains[2])
    scales = per_row(state_scale, k) + per_row(output_scale, drives)
    word = 2.0 ** (16 - bits) / 32768.0  # one word's share of the full range
    for n in range(65):
        rows = [ra + rb for ra, rb in zip(counts[0], counts[1])] + [
            rc + rd for rc, rd in zip(counts[2], counts[3])]  # fmt: skip
        over = [i for i, row in enumerate(rows) if sum(abs(e) for e in row) * 32768 > SCALE_LIMIT]
        if not over:
            break
        row = over[0]
        total = float(sum(abs(e) for e in rows[row]) * 32768)
        was = float(scales[row])
        # At least one word in 2^(bits-1): short words' rounding may undo a smaller raise.
        raised = max(math.ceil(was * total / 2147483647.0) + 1.0, was + math.ceil(was * word))
        if n == 64 or raised > SCALE_LIMIT:
            raise DesignError("controller", row_name(row, k, drives) +
                              ": no scale keeps its sum within int32")  # fmt: skip
        scales[row] = int(raised)
        counts = words_of(gains, scales, bits)
    return counts, shared_or_rows(scales[:k]), shared_or_rows(scales[k:])


def row_name(i, k, drives):
    """The C++'s name of row i: "state row i", "output row" (one command) or "output row j"."""
    if i < k:
        return "state row %d" % i
    return "output row" if drives == 1 else "output row %d" % (i - k)


def _read_controller(c, drives, p, program, sensor_range, actuator_range):
    """The counts, scales, arithmetic, word length, kind of gains and the ideal controller's."""
    counts_given = [k for k in COUNT_KEYS if k in c]
    real_given = [k for k in REAL_KEYS if k in c and k != "word_length"]  # it goes with either
    bits = _integer(c.get("word_length", 16), "controller.word_length", 2, 16)
    if counts_given and real_given:
        raise DesignError("controller." + real_given[0], "counts and real gains both given")
    overflow = _word(c.get("overflow", "wrap"), "controller.overflow", ("wrap", "saturate"))
    rounding = _word(c.get("rounding", "floor"), "controller.rounding", ("floor", "nearest"))
    arithmetic = {"overflow": overflow, "rounding": rounding}
    if not real_given:
        counts = _controller_matrices(c, ("A", "B", "C", "D"), _count, drives, p)
        step = 2 ** (16 - bits)  # counts of shorter words: multiples of 2^(16 - word_length)
        for name, table in zip("ABCD", counts):
            off = [e for row in table for e in row if e % step != 0]
            if off:
                raise DesignError("controller.word_length", "%d bits, but controller.%s has %d, "
                                  "not a multiple of %d" % (bits, name, off[0], step))
        k = len(counts[0])
        scales = []
        rows = {"state_scale": k, "output_scale": drives}
        for key, default in (("state_scale", m.STATE_SCALE), ("output_scale", m.OUTPUT_SCALE)):
            if key in c and isinstance(c[key], list):  # one per row
                one = _vector(c[key], "controller." + key, rows[key],
                              lambda v, where: _integer(v, where, 1, SCALE_LIMIT))  # fmt: skip
                scales.append(shared_or_rows(one))
            elif key in c:
                scales.append(_integer(c[key], "controller." + key, 1, SCALE_LIMIT))
            elif program or (key == "state_scale" and k == 0):
                scales.append(default if program else 1)  # no state: its scale is never used
            else:
                raise DesignError("controller." + key, "missing")
        return dict(counts=counts, state_scale=scales[0], output_scale=scales[1], word_length=bits,
                    gains="counts", ideal_gains=real_gain_rows(counts, *scales), **arithmetic)
    given = _controller_matrices(c, ("A_real", "B_real", "C_real", "D_real"), _number, drives, p)
    k = len(given[0])
    kind = _word(c.get("gains", "full-scale"), "controller.gains", ("full-scale", "physical"))
    if kind == "physical":
        if "state_range" in c or k == 0:
            state_range = _vector(c.get("state_range", []), "controller.state_range", k,
                                  _positive)  # fmt: skip
        else:  # each state's range by its worst case, the sensors within their ranges
            bounds = filter_bounds(given, sensor_range)
            if bounds is None or 0.0 in bounds[0]:
                raise DesignError("controller.state_range", "missing, and no worst-case bound")
            state_range = bounds[0]
        full = full_scale_of_physical(given, state_range, sensor_range, actuator_range)
    else:
        if "state_range" in c:
            raise DesignError("controller.state_range", "only with gains = \"physical\"")
        full = given
    # Tables the compile-time kernel takes: a row whose sum could leave int32 on a larger scale.
    counts, state_scale, output_scale = quantize_within_int32(full, bits)
    return dict(counts=counts, state_scale=state_scale, output_scale=output_scale,
                word_length=bits, gains=kind, ideal_gains=full, **arithmetic)


def _read_judge(t, outputs, sensor_range, sensor_reference, program):
    """(judged, bounds): each of target, tolerance and bound, when given, in place of its
    default; a judged output without a tolerance takes the default one."""
    p = len(outputs)

    def per_output(key, entry):
        table = t[key]
        if not isinstance(table, dict):
            raise DesignError("judge." + key, "not a table of outputs")
        values = {}
        for name, v in table.items():
            if name not in outputs:
                raise DesignError("judge.%s.%s" % (key, name), "not an output")
            values[outputs.index(name)] = entry(v, "judge.%s.%s" % (key, name))
        return values

    def target(v, key):
        return "reference" if v == "reference" else _number(v, key)

    if "target" in t:
        targets = per_output("target", target)
    elif program:
        targets = {0: 0.0, 1: "reference"}
    else:
        referenced = [c for c in range(p) if sensor_reference[c] != 0.0]
        targets = {c: "reference" for c in referenced} or {c: 0.0 for c in range(p)}
    tolerance = per_output("tolerance", _positive) if "tolerance" in t else {}
    for c in tolerance:
        if c not in targets:
            raise DesignError("judge.tolerance." + outputs[c], "an output not judged")
    default_tolerance = [PROGRAM_TOLERANCE if program else 0.02 * r for r in sensor_range]
    judged = tuple((c, targets[c], tolerance.get(c, default_tolerance[c])) for c in sorted(targets))
    if "bound" in t:
        bounds = per_output("bound", _positive)
    else:
        bounds = {} if program else {c: 10.0 * sensor_range[c] for c in range(p)}
    return judged, tuple(sorted(bounds.items()))


def parse_design(data, file):
    """The design in the bytes of a file (named `file`, as given on the command line)."""
    try:
        root = tomllib.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, tomllib.TOMLDecodeError) as e:
        raise DesignError(file, "syntax error: %s" % e) from None
    return parse_root(root, data, file)


def parse_root(root, data, file):
    """The design of a file's parsed tables (`data` its bytes, for the digest)."""
    for key in root:
        if key not in ("sample_time", "plant", "sensors", "actuator", "controller", "judge",
                       "disturbance"):
            raise DesignError(key, "unknown key")
    if "controller" not in root:
        raise DesignError("controller", "missing table")
    plant_t = _table(root, "plant", "", ("A", "B", "C", "D", "continuous", "initial", "states",
                                         "inputs", "outputs"))  # fmt: skip
    sensors_t = _table(root, "sensors", "", ("range", "reference", "noise", "adc_bits"))
    actuator_t = _table(root, "actuator", "", ("range", "reference_gain", "delay"))
    disturbance_t = _table(root, "disturbance", "", ("kind", "size", "at", "width"))
    controller_t = _table(root, "controller", "", CONTROLLER_KEYS)
    judge_t = _table(root, "judge", "", ("target", "tolerance", "bound"))

    sample_time = _positive(root.get("sample_time", m.STEP_SIZE), "sample_time")
    plant, (n, drives, p) = _read_plant(plant_t)
    continuous = plant_t.get("continuous", False)
    if not isinstance(continuous, bool):
        raise DesignError("plant.continuous", "not true or false")
    initial = _vector(plant_t.get("initial", [0.0] * n), "plant.initial", n, _number)
    a = controller_t.get("A", controller_t.get("A_real"))
    k = _rows(a, "controller.A") if a is not None else None
    # The program's values stand in only where the loop has the program's shape.
    program = (n, drives, p, k) == PROGRAM_SHAPE

    def defaulted(table, key, path, program_value):
        if key in table:
            return table[key]
        if program:
            return program_value
        raise DesignError(path + key, "missing (no default for this shape)")

    sensor_range = _vector(defaulted(sensors_t, "range", "sensors.", list(m.SENSOR_RANGE)),
                           "sensors.range", p, _positive)  # fmt: skip
    sensor_reference = _vector(sensors_t.get("reference", [0.0] * p), "sensors.reference", p,
                               _number)  # fmt: skip
    actuator_range = _per_drive(defaulted(actuator_t, "range", "actuator.", m.DRIVE_RANGE),
                                "actuator.range", drives, _positive)  # fmt: skip
    gain_default = m.REFERENCE_GAIN if program else [0.0] * drives
    reference_gain = _per_drive(actuator_t.get("reference_gain", gain_default),
                                "actuator.reference_gain", drives, _number)  # fmt: skip
    controller = _read_controller(controller_t, drives, p, program, sensor_range, actuator_range)
    names = [
        _names(plant_t.get(key, list(program_names) if program else
                           ["%s%d" % (prefix, i) for i in range(count)]), "plant." + key, count)
        for key, program_names, prefix, count in (
            ("states", PROGRAM_STATES, "x", n),
            ("inputs", PROGRAM_INPUTS, "u", drives),
            ("outputs", PROGRAM_OUTPUTS, "y", p),
        )
    ]  # fmt: skip
    judged, bounds = _read_judge(judge_t, names[2], sensor_range, sensor_reference, program)
    return Design(
        file=file,
        sha256=hashlib.sha256(data).hexdigest(),
        sample_time=sample_time,
        states=names[0], inputs=names[1], outputs=names[2],
        plant=plant,
        continuous=continuous,
        initial=initial,
        sensor_range=sensor_range, sensor_reference=sensor_reference,
        actuator_range=actuator_range, reference_gain=reference_gain,
        judged=judged, bounds=bounds,
        discrete=None if continuous else plant,
        effects=pendeffects.read(sensors_t, actuator_t, disturbance_t, p, drives),
        **controller,
    )  # fmt: skip


def read_design(path):
    with open(path, "rb") as f:
        return parse_design(f.read(), path)


# --- The continuous plant's hold and the unstable modes: numpy and scipy, lazily -----------------


def _numpy():
    try:
        import numpy  # noqa: PLC0415  (only where a plant needs it)
    except ImportError:
        raise Unavailable("numpy is needed for this plant's unstable modes") from None
    return numpy


def zero_order_hold(a, b, t):
    """The discrete A and B of x' = A x + B u held over t: exp([[A, B], [0, 0]] t)."""
    np = _numpy()
    try:
        from scipy.linalg import expm  # noqa: PLC0415
    except ImportError:
        raise Unavailable("scipy is needed for a continuous plant's hold") from None
    n, drives = len(a), len(b[0])
    block = np.zeros((n + drives, n + drives))
    block[:n, :n] = a
    block[:n, n:] = b
    held = expm(block * t)
    return held[:n, :n].tolist(), held[:n, n:].tolist()


def unstable_modes(a):
    """(lambda, w) for each eigenvalue of A with |lambda| > 1, one of each conjugate pair (the one
    with imaginary part >= 0), w a left eigenvector: w A = lambda w. One state: A itself."""
    if len(a) == 1:
        return [(a[0][0], [1.0])] if abs(a[0][0]) > 1.0 else []
    np = _numpy()
    values, vectors = np.linalg.eig(np.array(a, dtype=float).T)  # A^T w = lambda w
    return [
        (complex(lam), [complex(v) for v in vectors[:, i]])
        for i, lam in enumerate(values)
        if abs(lam) > 1.0 and complex(lam).imag >= 0.0
    ]


class RecoveryTest:
    """Beyond recovery once |z| > limit for one mode z = w . x: past twice what the largest
    drives U_j = range_j + |r x reference_gain_j| can bring back, (sum_j |w . B_j| U_j) /
    (|lambda| - 1). The program's plant keeps its own constant mode of angle and rate."""

    def __init__(self, design, reference):
        plant = design.discrete
        largest = [r + abs(reference * g) for r, g in zip(design.actuator_range,
                                                          design.reference_gain)]  # fmt: skip
        if plant["A"] == PROGRAM_PLANT["A"] and plant["B"] == PROGRAM_PLANT["B"]:
            limit = 2.0 * m.UNSTABLE_GROWTH_PER_DRIVE * largest[0]
            self.modes = [(None, limit)]
            return
        self.modes = []
        for lam, w in unstable_modes(plant["A"]):
            reach = 0.0
            for j, u in enumerate(largest):
                reach += abs(sum(w[i] * plant["B"][i][j] for i in range(len(w)))) * u
            self.modes.append((w, 2.0 * reach / (abs(lam) - 1.0)))

    def beyond(self, x):
        for w, limit in self.modes:
            if w is None:
                z = m.UNSTABLE_ANGLE_WEIGHT * x[0] + m.UNSTABLE_RATE_WEIGHT * x[2]
            else:
                z = sum(wi * xi for wi, xi in zip(w, x))
            if abs(z) > limit:
                return True
        return False


# --- One step of the loop ------------------------------------------------------------------------


@dataclasses.dataclass
class Record:
    t: float
    q: list  # each sensor's (32768 e) / range
    s: list  # the counts the controller takes (the q themselves for the ideal one)
    before: list  # the controller's state as the step found it
    after: list
    wide: list  # fixed point: each row before narrowing to int16, exact (states, then commands)
    command: list  # v: a count, or the ideal controller's real command
    drive: list
    y: list  # the plant's outputs after the step
    x: list  # its state after the step


def _plant_rows(rows, inputs_rows, x, u):
    """Each row: s = a * x_l + s over the states from 0.0, then b * u_j + s over the drives."""
    out = []
    for row, input_row in zip(rows, inputs_rows):
        s = 0.0
        for a, v in zip(row, x):
            s = a * v + s
        for b, v in zip(input_row, u):
            s = b * v + s
        out.append(s)
    return out


class DesignLoop:
    """The design's loop under `variant` ("wrap/floor", ..., "ideal") at reference r: the plant
    starts at `initial` (the design's by default) with every output 0.0 and the controller at 0."""

    def __init__(self, design, reference, variant, initial=None, seed=1, trial=0):
        if design.discrete is None:
            raise ValueError("a continuous plant runs on its hold: Design.with_hold first")
        self.design = design
        self.reference = reference
        self.ideal = variant == "ideal"
        _, drives, p, k = design.shape
        a, b, c, d = design.ideal_gains if self.ideal else design.counts
        # Every row over the entries (controller states, then sensors): the k state rows first.
        self.rows = [ra + rb for ra, rb in zip(a, b)] + [rc + rd for rc, rd in zip(c, d)]
        self.scales = row_scales(design)
        if not self.ideal:
            overflow, self.rounding = variant.split("/")
            self.finish = m.FINISH[overflow, self.rounding]
            self.sense = m.saturate_count if overflow == "saturate" else m.to_count
        self.k = k
        self.xc = [0.0 if self.ideal else 0] * k
        self.x = list(design.initial if initial is None else initial)
        self.y = [0.0] * p
        self.j = 0
        self.effects = pendeffects.LoopEffects(design.effects, design.sample_time, seed, trial)

    def plant_step(self, drive):
        """The outputs (of the state before the step and the drive) and the next state."""
        plant = self.design.discrete
        return (_plant_rows(plant["C"], plant["D"], self.x, drive),
                _plant_rows(plant["A"], plant["B"], self.x, drive))  # fmt: skip

    def plant_split(self, before, drive):
        """A sample whose drive changes part way: `before` over the first part (the outputs read
        it), `drive` over the rest, on the holds of the two parts."""
        first, rest = self.design.split
        plant = self.design.discrete
        middle = _plant_rows(first["A"], first["B"], self.x, before)
        return (_plant_rows(plant["C"], plant["D"], self.x, before),
                _plant_rows(rest["A"], rest["B"], middle, drive))  # fmt: skip

    def _sensed(self):
        d, r = self.design, self.reference
        q = []
        for c, y in enumerate(self.y):
            y = self.effects.sensor_read(y, c, self.j)
            e = y if d.sensor_reference[c] == 0.0 else y - r * d.sensor_reference[c]
            q.append(m.sensor_scale(e, d.sensor_range[c]))
        return q

    def step(self):
        d, r = self.design, self.reference
        t = m.time_of(self.j, d.sample_time)
        q = self._sensed()
        before = self.xc
        wide = []
        if self.ideal:
            s = q
            out = []
            for row in self.rows:
                acc = 0.0
                for g, v in zip(row, before + s):
                    acc = acc + g * v
                out.append(acc)
        else:
            s = [self.effects.adc(self.sense(v), c) for c, v in enumerate(q)]
            sums = [sum(e * v for e, v in zip(row, before + s)) for row in self.rows]
            out = [self.finish(m.wrap(acc, 32), scale) for acc, scale in zip(sums, self.scales)]
            wide = [m.shift15(m.shift15(acc, self.rounding) * scale, self.rounding)
                    for acc, scale in zip(sums, self.scales)]  # fmt: skip
        self.xc, command = out[: self.k], out[self.k :]
        drive = [m.to_drive(float(v), r, d.actuator_range[j], d.reference_gain[j])
                 for j, v in enumerate(command)]  # fmt: skip
        self.y, self.x = self.effects.apply(self, drive, t)
        self.j += 1
        return Record(t, q, s, before, self.xc, wide, command, drive, self.y, self.x)


# --- The judge and the run -----------------------------------------------------------------------


def lost_by_end(design):
    """The key of a run lost at the end: the program's shape keeps its own."""
    return "not_at_reference" if design.program_shape else "not_at_target"


class DesignJudge:
    """Lost, in this order each step: an output not finite, an output beyond its bound, with a
    fixed-point controller an unstable mode beyond recovery; at the end, a judged output outside
    target +- tolerance somewhere over the last tenth of the run."""

    def __init__(self, design, reference, steps, bounded):
        self.bounds = design.bounds
        self.targets = []
        for c, target, tolerance in design.judged:
            if target == "reference":
                rc = design.sensor_reference[c]
                target = reference * rc if rc != 0.0 else reference
            self.targets.append((c, target, tolerance))
        self.recovery = RecoveryTest(design, reference) if bounded else None
        self.tail_start = m.tail_start(steps)
        self.end = lost_by_end(design)
        self.out_of_band = False
        self.lost = None
        self.not_finite_from = -1

    def observe(self, k, y, x):
        if not all(math.isfinite(v) for v in y):
            if self.not_finite_from < 0:
                self.not_finite_from = k
            return self._lose("not_finite", k)
        if any(abs(y[c]) > bound for c, bound in self.bounds):
            return self._lose("beyond_bound", k)
        if self.recovery is not None and self.recovery.beyond(x):
            return self._lose("beyond_recovery", k)
        if k >= self.tail_start and any(abs(y[c] - t) > tol for c, t, tol in self.targets):
            self.out_of_band = True
        return True

    def _lose(self, by, k):
        if self.lost is None:
            self.lost = m.Verdict(False, by, k)
        return False

    def verdict(self):
        if self.lost is not None:
            v = dataclasses.replace(self.lost)
        elif self.out_of_band:
            v = m.Verdict(False, self.end, -1)
        else:
            v = m.Verdict()
        v.not_finite_from = self.not_finite_from
        return v


def count_names(design):
    """The count channels: each sensor, each controller state, each command."""
    commands = ["command"] if len(design.inputs) == 1 else ["command " + u for u in design.inputs]
    return (["sensor " + y for y in design.outputs]
            + ["state %d" % i for i in range(design.shape[3])] + commands)  # fmt: skip


@dataclasses.dataclass
class DesignRun:
    verdict: m.Verdict
    history: list  # (t, y_0, ..., y_{p-1}) of every step
    tail: list  # a Band per output over the last tenth
    count: list  # a ChannelUse per channel (count_names)


def run_design(design, reference, steps, variant, initial=None, stop_early=False,
               loop_type=DesignLoop, seed=1, trial=0):
    """The whole run (stop_early: until it is lost): its history, tail bands and count use (the
    sensors' q, then each row before narrowing, or the ideal controller's real values).
    loop_type: DesignLoop, or one with a plant of its own (cartpole.CartPoleLoop)."""
    loop = loop_type(design, reference, variant, initial, seed, trial)
    judge = DesignJudge(design, reference, steps, not loop.ideal)
    tail = m.tail_start(steps)
    bands = [m.Band() for _ in design.outputs]
    count = [m.ChannelUse() for _ in count_names(design)]
    history = []
    for k in range(steps):
        r = loop.step()
        history.append((r.t, *r.y))
        if k >= tail:
            for band, y in zip(bands, r.y):
                band.add(y)
        rows = r.after + r.command if loop.ideal else [float(v) for v in r.wide]
        for use, v in zip(count, r.q + rows, strict=True):
            use.note(v, k)
        if not judge.observe(k, r.y, r.x) and stop_early:
            break
    return DesignRun(judge.verdict(), history, bands, count)


def history_text(run):
    """The run's history file: pend.txt's form, one value per output."""
    return pendtext.history_text(run.history)


# --- The run's JSON ------------------------------------------------------------------------------


def run_json(design, reference, steps, variant, run, initial=None):
    """What `pend_study run --design` writes as JSON, for the keys the model gives: the design's
    shape, names and plant as run, the arithmetic, the scenario (started at `initial`, the
    design's by default), verdict, tail and counts."""
    arithmetic = {
        "word_length": design.word_length,
        "state_scale": design.state_scale,
        "output_scale": design.output_scale,
        "sensor_range": list(design.sensor_range),
    }
    arithmetic.update(pendjson.controller_arithmetic(variant))
    n, drives, p, k = design.shape
    tail = {"steps": steps - m.tail_start(steps)}
    for name, band in zip(design.outputs, run.tail):
        tail[name] = pendjson.band(band)
    return {
        "design": {
            "file": design.file,
            "sha256": design.sha256,
            "shape": {"states": n, "inputs": drives, "outputs": p, "controller_states": k},
            "sample_time": design.sample_time,
            "names": {"states": list(design.states), "inputs": list(design.inputs),
                      "outputs": list(design.outputs)},
            "plant": {key: design.discrete[key] for key in "ABCD"},
        },
        "arithmetic": arithmetic,
        "controller": variant,
        "scenario": {
            "reference": reference,
            "initial": dict(zip(design.states, design.initial if initial is None else initial)),
            "steps": steps,
        },
        "verdict": pendjson.verdict(run.verdict, design.sample_time),
        "tail": tail,
        "counts": pendjson.counts(variant, run.count, count_names(design)),
    }  # fmt: skip


# --- settle of any shape -------------------------------------------------------------------------

VARIANTS = ("wrap/floor", "wrap/nearest", "saturate/floor", "saturate/nearest", "ideal")


# --- margin --------------------------------------------------------------------------------------

# A state other than the program's angle is searched within 4 x the range of the sensor reading
# it most (the first output with the largest |C[c][state]|), or within 4 when no output reads it.
STATE_LIMIT_RANGES = 4.0
UNSENSED_STATE_LIMIT = 4.0


def program_form(design):
    """The program's shape, sample time and unweighted sensors: settled as the program's, and
    margin searches the angle there as the program's margin does."""
    return (design.program_shape and design.sample_time == m.STEP_SIZE
            and all(w == 0.0 for w in design.sensor_reference)
            and design.effects is None)  # fmt: skip


def judged_target(design, reference, c, target):
    if target != "reference":
        return target
    w = design.sensor_reference[c]
    return reference * w if w != 0.0 else reference


def loop_key(loop):
    """The loop's whole state, bit for bit: controller state, plant state, outputs to sense."""
    fmt = "<%dd" if loop.ideal else "<%dq"
    return (struct.pack(fmt % len(loop.xc), *loop.xc)
            + struct.pack("<%dd" % (len(loop.x) + len(loop.y)), *loop.x, *loop.y))  # fmt: skip


def find_cycle(design, reference, steps, variant, initial=None):
    """The first repeat of the whole state within the run: (period, first step), state n the
    loop after n steps; (0, 0) when none with start + period <= steps."""
    loop = DesignLoop(design, reference, variant, initial)
    seen = {loop_key(loop): 0}
    for n in range(1, steps + 1):
        loop.step()
        key = loop_key(loop)
        if key in seen:
            return n - seen[key], seen[key]
        seen[key] = n
    return 0, 0


@dataclasses.dataclass
class SettleRow:
    variant: str
    verdict: m.Verdict
    settled: bool
    tail: list  # a Band per output
    means: list  # each output's tail mean
    dither_period: float
    cycle_period: int
    cycle_start: int


def settle_row(design, reference, steps, variant):
    loop = DesignLoop(design, reference, variant)
    judge = DesignJudge(design, reference, steps, not loop.ideal)
    tail = m.tail_start(steps)
    bands = [m.Band() for _ in design.outputs]
    samples = []
    for k in range(steps):
        r = loop.step()
        judge.observe(k, r.y, r.x)
        if k >= tail:
            for band, y in zip(bands, r.y):
                band.add(y)
            samples.append(list(r.y))
    verdict = judge.verdict()
    means = []
    for c in range(len(design.outputs)):
        total = 0.0
        for y in samples:
            total += y[c]
        means.append(total / float(len(samples)))
    dithered = 1 if program_form(design) else (design.judged[0][0] if design.judged else None)
    gaps = []
    if dithered is not None:
        signal, mean, last_up = [y[dithered] for y in samples], means[dithered], -1
        for k in range(1, len(signal)):
            if signal[k - 1] < mean <= signal[k]:
                if last_up >= 0:
                    gaps.append(m.time_of(k - last_up, design.sample_time))
                last_up = k
    settled = verdict.kept and all(b.max - b.min <= m.SETTLED_BAND for b in bands)
    cycle = (find_cycle(design, reference, steps, variant) if verdict.not_finite_from < 0
             else (0, 0))  # fmt: skip
    return SettleRow(variant, verdict, settled, bands, means, m.median(gaps), *cycle)


def settle(design, reference, steps):
    return [settle_row(design, reference, steps, v) for v in VARIANTS]


# --- The ideal loop as a linear map --------------------------------------------------------------


def closed_loop(design):
    """The ideal loop's step s' = M s + c r on s = (x, y, xc): the plant's states, the outputs
    the sensors read next, the controller's states. With Sq = 32768 / sensor range, Su = drive
    range / 32768 and the full-scale gains, Ky = Su Dc Sq, Kc = Su Cc and h = g - Ky w:
    x' = A x + B Ky y + B Kc xc + B h r, y' = C x + D Ky y + D Kc xc + D h r,
    xc' = Bc Sq y + Ac xc - Bc Sq w r. (M, c) as lists of rows and a list."""
    n, drives, p, k = design.shape
    plant = design.discrete
    ac, bc, cc, dc = design.ideal_gains
    sq = [m.FULL_SCALE / r for r in design.sensor_range]
    su = [r / m.FULL_SCALE for r in design.actuator_range]
    w = design.sensor_reference
    ky = [[su[j] * dc[j][c] * sq[c] for c in range(p)] for j in range(drives)]
    kc = [[su[j] * cc[j][i] for i in range(k)] for j in range(drives)]
    h = [design.reference_gain[j] - sum(ky[j][c] * w[c] for c in range(p)) for j in range(drives)]
    size = n + p + k
    rows, constant = [], []
    for a, b in ((plant["A"], plant["B"]), (plant["C"], plant["D"])):
        for i in range(len(a)):
            row = list(a[i]) + [0.0] * (p + k)
            for j in range(drives):
                for c in range(p):
                    row[n + c] += b[i][j] * ky[j][c]
                for l in range(k):
                    row[n + p + l] += b[i][j] * kc[j][l]
            rows.append(row)
            constant.append(sum(b[i][j] * h[j] for j in range(drives)))
    for i in range(k):
        row = [0.0] * size
        for c in range(p):
            row[n + c] = bc[i][c] * sq[c]
        for l in range(k):
            row[n + p + l] = ac[i][l]
        rows.append(row)
        constant.append(-sum(bc[i][c] * sq[c] * w[c] for c in range(p)))
    return rows, constant


def closed_loop_poles(design):
    """Every eigenvalue of the map (numpy), largest magnitude first."""
    np = _numpy()
    values = np.linalg.eigvals(np.array(closed_loop(design)[0], dtype=float))
    return sorted((complex(v) for v in values), key=lambda v: (-abs(v), -v.real, -v.imag))


def rest_point(design, reference):
    """The ideal loop's rest state s = (x, y, xc): (I - M) s = c r by Gaussian elimination with
    partial pivoting (Python's floats); None when I - M is singular."""
    rows, constant = closed_loop(design)
    size = len(rows)
    a = [[(1.0 if i == j else 0.0) - rows[i][j] for j in range(size)] + [constant[i] * reference]
         for i in range(size)]  # fmt: skip
    for col in range(size):
        pivot = max(range(col, size), key=lambda i: abs(a[i][col]))
        if a[pivot][col] == 0.0:
            return None
        a[col], a[pivot] = a[pivot], a[col]
        for i in range(col + 1, size):
            f = a[i][col] / a[col][col]
            for j in range(col, size + 1):
                a[i][j] -= f * a[col][j]
    s = [0.0] * size
    for i in reversed(range(size)):
        s[i] = (a[i][size] - sum(a[i][j] * s[j] for j in range(i + 1, size))) / a[i][i]
    return s


def rest_offsets(design, reference):
    """Each judged output's rest value less its target; None when there is no rest point."""
    s, n = rest_point(design, reference), design.shape[0]
    if s is None:
        return None
    return {design.outputs[c]: s[n + c] - judged_target(design, reference, c, target)
            for c, target, _ in design.judged}  # fmt: skip


def settle_json(design, reference, steps, rows):
    """What `pend_study settle --design` writes as JSON for its scenario and rows (the ideal
    loop's poles and rest offsets apart: closed_loop_poles and rest_offsets give those)."""
    n, drives, p, k = design.shape
    form = program_form(design)
    names = list(PROGRAM_OUTPUTS) if form else list(design.outputs)
    ideal = [r for r in rows if r.variant == "ideal"][0]
    if form:
        initial = dict(zip(PROGRAM_STATES, design.initial))
    else:
        initial = dict(zip(design.states, design.initial))
    out = []
    for r in rows:
        row = {
            **pendjson.controller(r.variant),
            "verdict": pendjson.verdict(r.verdict, design.sample_time),
            "settled": r.settled,
            "bands": {name: pendjson.band(b) for name, b in zip(names, r.tail)},
        }
        if form:
            row["mean_position"] = pendjson.number(r.means[1])
            row["offset"] = pendjson.number(r.means[1] - ideal.means[1])
        else:
            row["judged"] = {}
            for c, target, _ in design.judged:
                t = judged_target(design, reference, c, target)
                row["judged"][design.outputs[c]] = {
                    "mean": pendjson.number(r.means[c]),
                    "target": t,
                    "from_target": pendjson.number(r.means[c] - t),
                    "from_ideal": pendjson.number(r.means[c] - ideal.means[c]),
                }
        row["dither_period"] = r.dither_period if r.dither_period > 0.0 else None
        row["limit_cycle"] = None if r.cycle_period <= 0 else {
            "period": r.cycle_period,
            "period_time": m.time_of(r.cycle_period, design.sample_time),
            "start": r.cycle_start,
        }
        out.append(row)
    return {
        "command": "settle",
        "scenario": {"reference": reference, "initial": initial, "steps": steps},
        "tail_steps": steps - m.tail_start(steps),
        "settled_band": m.SETTLED_BAND,
        "rows": out,
    }
def is_program_angle(design, state):
    return state == 0 and program_form(design)


def state_limit(design, state):
    """(the search's limit, the output whose range sets it or None)."""
    if is_program_angle(design, state):
        return m.ANGLE_LIMIT, None
    most, sensor = 0.0, None
    for c, row in enumerate(design.plant["C"]):
        if abs(row[state]) > most:
            most, sensor = abs(row[state]), c
    if sensor is None:
        return UNSENSED_STATE_LIMIT, None
    return STATE_LIMIT_RANGES * design.sensor_range[sensor], sensor


def first_wrap(run):
    """(step, channel) of the run's first count beyond int16, the lowest channel within a step;
    (-1, 0) when none left it."""
    firsts = [(use.first, c) for c, use in enumerate(run.count) if use.first >= 0]
    return min(firsts) if firsts else (-1, 0)


def search_design_margin(design, reference, steps, variant, state=None, seed=1, trials=1,
                         half=False):
    """The margin of the reference (state None) or of state `state`'s initial value, from the
    design's start, with what the run just past the edge shows (its first trial lost). With trials, a
    value is kept where every trial (trials 0..trials-1 of the seed) is kept, or with `half`
    where at least half of them are."""

    def at(n):
        x = n / 10000.0
        if state is None:
            return x, design.initial
        initial = list(design.initial)
        initial[state] = x
        return reference, initial

    def kept_at(n):
        r, initial = at(n)
        kept = sum(run_design(design, r, steps, variant, initial, stop_early=True, seed=seed,
                              trial=t).verdict.kept for t in range(trials))  # fmt: skip
        return 2 * kept >= trials if half else kept == trials

    if state is None:
        given, limit = reference, m.REFERENCE_LIMIT
    else:
        given, limit = design.initial[state], state_limit(design, state)[0]
    result, past_n = m.search_grid(kept_at, given, limit)
    if past_n is not None:
        r, initial = at(past_n)
        # The first trial lost past the edge.
        trial = next(t for t in range(trials) if not run_design(
            design, r, steps, variant, initial, stop_early=True, seed=seed, trial=t).verdict.kept)
        past = run_design(design, r, steps, variant, initial, seed=seed, trial=trial)
        result.first_wrap, result.first_wrap_channel = first_wrap(past)
        result.lost_by, result.lost_step = past.verdict.by, past.verdict.step
    return result


def design_margin(design, reference, steps, state):
    """Per variant: (variant, the reference's margin, state `state`'s margin)."""
    return [(v, search_design_margin(design, reference, steps, v),
             search_design_margin(design, reference, steps, v, state)) for v in m.VARIANTS]


def margin_json(design, reference, steps, state, rows):
    """The rows, scenario, resolution and stride of `pend_study margin --design` (the keys the
    model gives): the state search under "angle", with "state" where it is not the program's
    angle search."""
    names = count_names(design)
    limit = state_limit(design, state)[0]
    named = None if is_program_angle(design, state) else design.states[state]
    return {
        "scenario": {"reference": reference, "initial": dict(zip(design.states, design.initial)),
                     "steps": steps},
        "resolution": 1e-4,
        "stride": 0.01,
        "rows": [{**pendjson.controller(v),
                  "reference": pendjson.margin_search(r, reference, m.REFERENCE_LIMIT, names),
                  "angle": pendjson.margin_search(s, design.initial[state], limit, names, named)}
                 for v, r, s in rows],
    }  # fmt: skip
