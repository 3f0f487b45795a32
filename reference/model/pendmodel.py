"""An independent model of the pendulum loop and of its study, in Python's standard library only.

It computes what the C++ programs compute, from the definitions alone (it shares no code with
them), so that their outputs can be compared byte for byte:

- the plant: binary64, every product and sum rounded on its own and in the program's order
  (Python floats are binary64 and CPython never fuses a multiply and an add);
- the conversions: q = (32768 * y) / range, truncated to int64 (0 when not finite or beyond
  int64) and wrapped to int16, or clamped to int16 in saturate mode; the drive
  (v * 1000) / 32768 + reference * (-223.6); the time k * 0.01;
- the controller: Q15 counts on Python integers with every width emulated explicitly (exact row
  sums, a shift by 15 that floors or rounds to nearest, the scale product wrapped modulo 2^32 or
  clamped to int32, a second shift, the result wrapped or clamped to int16), and the ideal
  controller on real gains (entry / 32768) * (scale / 32768) with the sensors' q as they are;
- the study: the verdict (kept or lost), the run summary, settle (bands, offset, dither, the exact
  limit cycle), margin (step up by 0.01, then bisect on the 1e-4 grid) and map;
- the pins: the FNV-1a hashes of the fixed-point and the ideal run, and the whole output of the
  trace tool (with its xorshift64* inputs) and its SHA-256;
- the numbers pend_study reads: rounded once to the nearest double (parse_double).

What the programs print is built in pendtext.py, in one place. Not modelled: pend_study's
messages for bad input and its progress line on a terminal. The model is meant for the small
runs of the tests: a step costs some microseconds here against some nanoseconds in C++.
"""

import dataclasses
import hashlib
import math
import struct
from fractions import Fraction

# --- Integer widths ------------------------------------------------------------------------------

INT16_MIN, INT16_MAX = -(1 << 15), (1 << 15) - 1
INT32_MIN, INT32_MAX = -(1 << 31), (1 << 31) - 1
INT64_LIMIT = 1 << 63
MASK64 = (1 << 64) - 1


def wrap(n, bits):
    """n modulo 2^bits, as a two's-complement value of that width."""
    half = 1 << (bits - 1)
    return ((n + half) % (1 << bits)) - half


def clamp(n, low, high):
    return low if n < low else (high if n > high else n)


def bits_of(v):
    """The bit pattern of a binary64 value."""
    return struct.unpack("<Q", struct.pack("<d", v))[0]


def double_of(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


def divide(a, b):
    """a / b in binary64 with IEEE results for b == 0 (Python raises there)."""
    if b != 0.0:
        return a / b
    if a != a or a == 0.0:
        return math.nan
    negative = (math.copysign(1.0, a) < 0) != (math.copysign(1.0, b) < 0)
    return -math.inf if negative else math.inf


def log2(x):
    """C's log2 for x >= 0, NaN or inf (Python raises at 0)."""
    if x == 0.0:
        return -math.inf
    return math.log2(x)


def trunc(v):
    """C's trunc: toward zero, and inf and NaN as they are."""
    if not math.isfinite(v):
        return v
    return math.copysign(float(math.trunc(v)), v)


def parse_double(text):
    """A number as pend_study reads it: the decimal text rounded once to the nearest double
    (Python's float is correctly rounded, as C++'s from_chars is), never through a wider type."""
    return float(text)


# --- The plant -----------------------------------------------------------------------------------

# Rows of (coefficients of angle, position, angle rate, velocity; input coefficient).
PLANT_STATE_ROWS = (
    (1.004530917, 0.0, 0.0100150985, 0.0, -0.002313229468),
    (-0.0001130852937, 1.0, -3.768372393e-07, 0.01, 0.0003081305201),
    (0.9068671693, 0.0, 1.004530917, 0.0, -0.2320207355),
    (-0.02263412261, 0.0, -0.0001130852937, 1.0, 0.03083046783),
)
PLANT_OUTPUT_ROWS = (
    (1.0, 0.0, 0.0, 0.0, -0.0003848408621),
    (0.0, 1.0, 0.0, 0.0, 5.1337681e-05),
    (0.0, 0.0, 0.0, 0.0, 1.0),
)


class Plant:
    """state: angle, position, angle rate, velocity. outputs: angle, position, drive, all 0.0
    before the first update; after it they describe the state before the update with the drive
    applied during it. A row is s = m[j] * x[j] + s for j = 0..3 from s = 0.0, then d * u + s."""

    def __init__(self, initial):
        self.state = list(initial)
        self.outputs = [0.0, 0.0, 0.0]

    def update(self, u):
        x0, x1, x2, x3 = self.state
        self.outputs = [
            d * u + (m3 * x3 + (m2 * x2 + (m1 * x1 + (m0 * x0 + 0.0))))
            for m0, m1, m2, m3, d in PLANT_OUTPUT_ROWS
        ]
        self.state = [
            d * u + (m3 * x3 + (m2 * x2 + (m1 * x1 + (m0 * x0 + 0.0))))
            for m0, m1, m2, m3, d in PLANT_STATE_ROWS
        ]


# --- The conversions -----------------------------------------------------------------------------

FULL_SCALE = 32768.0
SENSOR_RANGE = (4.0, 2.0, 1000.0)
DRIVE_RANGE = 1000.0
REFERENCE = 0.9
REFERENCE_GAIN = -223.6
STEP_SIZE = 0.01
PROGRAM_STEPS = 71


def sensor_scale(y, sensor_range):
    return (FULL_SCALE * y) / sensor_range


def truncate_to_int64(q):
    if not math.isfinite(q) or q < -float(INT64_LIMIT) or q >= float(INT64_LIMIT):
        return 0
    return int(q)


def to_count(q):
    return wrap(truncate_to_int64(q), 16)


def saturate_count(q):
    if q != q:
        return 0
    if q >= 32767.0:
        return INT16_MAX
    if q <= -32768.0:
        return INT16_MIN
    return int(q)


def to_drive(v, reference=REFERENCE, drive_range=DRIVE_RANGE, reference_gain=REFERENCE_GAIN):
    return (v * drive_range) / FULL_SCALE + reference * reference_gain


def time_of(k, step_size=STEP_SIZE):
    """One multiplication, never a sum of steps."""
    return float(k) * step_size


# --- The controllers -----------------------------------------------------------------------------

# Q15 rows over the columns (state 0..3, sensor angle, position, drive): four state rows, then the
# output row.
CONTROLLER_ROWS = (
    (1417, 0, 2257, 0, 9284, 0, -4783),
    (0, 4811, 0, 1327, -6, 6365, 1962),
    (-5025, 0, 7140, 0, 4291, 0, -16311),
    (0, -2447, 0, 8464, -38, 3634, 12988),
    (1367, 1564, 7940, 9145, 7233, 3566, -1951),
)
STATE_SCALE = 122955
OUTPUT_SCALE = 153480
ROW_SCALES = (STATE_SCALE,) * 4 + (OUTPUT_SCALE,)

# With counts in int16 no row sum, nor any partial sum, leaves int32: exact sums are the int32 sums.
assert all(sum(abs(e) for e in row) * 32768 <= INT32_MAX for row in CONTROLLER_ROWS)

VARIANTS = ("wrap/floor", "wrap/nearest", "saturate/floor", "saturate/nearest", "ideal")


def row_sums(x, u):
    """The exact sums of the five rows for state counts x and input counts u."""
    c0, c1, c2, c3 = x
    c4, c5, c6 = u
    return [
        a0 * c0 + a1 * c1 + a2 * c2 + a3 * c3 + a4 * c4 + a5 * c5 + a6 * c6
        for a0, a1, a2, a3, a4, a5, a6 in CONTROLLER_ROWS
    ]


def shift15(a, rounding):
    """Python's >> on integers floors; nearest adds 2^14 first (in 64 bits: no overflow)."""
    return a >> 15 if rounding == "floor" else (a + (1 << 14)) >> 15


# The end of a row in each mode: shift, scale product, shift, narrow to int16. The scale product
# wraps modulo 2^32 or clamps to int32; the result wraps or clamps to int16.
def _finish_wrap_floor(acc, scale):
    return wrap(wrap((acc >> 15) * scale, 32) >> 15, 16)


def _finish_wrap_nearest(acc, scale):
    return wrap((wrap(((acc + (1 << 14)) >> 15) * scale, 32) + (1 << 14)) >> 15, 16)


def _finish_saturate_floor(acc, scale):
    return clamp(clamp((acc >> 15) * scale, INT32_MIN, INT32_MAX) >> 15, INT16_MIN, INT16_MAX)


def _finish_saturate_nearest(acc, scale):
    product = clamp(((acc + (1 << 14)) >> 15) * scale, INT32_MIN, INT32_MAX)
    return clamp((product + (1 << 14)) >> 15, INT16_MIN, INT16_MAX)


FINISH = {
    ("wrap", "floor"): _finish_wrap_floor,
    ("wrap", "nearest"): _finish_wrap_nearest,
    ("saturate", "floor"): _finish_saturate_floor,
    ("saturate", "nearest"): _finish_saturate_nearest,
}


class FixedController:
    """The Q15 controller with an overflow mode (wrap, saturate) and a rounding (floor, nearest).
    The output and the next state both come from the state before the update."""

    bounded = True

    def __init__(self, overflow="wrap", rounding="floor", initial=(0, 0, 0, 0)):
        self.overflow = overflow
        self.rounding = rounding
        self.finish = FINISH[overflow, rounding]
        self.state = list(initial)
        self.output = 0

    def sense(self, q):
        return saturate_count(q) if self.overflow == "saturate" else to_count(q)

    def update(self, u):
        finish = self.finish
        s0, s1, s2, s3, s4 = row_sums(self.state, u)
        self.state = [finish(s, STATE_SCALE) for s in (s0, s1, s2, s3)]
        self.output = finish(s4, OUTPUT_SCALE)

    def key(self):
        return struct.pack("<4h", *self.state)


def wide_rows(x, u, rounding):
    """The five rows before narrowing, exact: the sum, its shift, the scale product, its shift."""
    return [
        shift15(shift15(acc, rounding) * scale, rounding)
        for acc, scale in zip(row_sums(x, u), ROW_SCALES)
    ]


def real_gain(entry, scale):
    return (entry / 32768.0) * (scale / 32768.0)


IDEAL_ROWS = tuple(
    tuple(real_gain(e, scale) for e in row) for row, scale in zip(CONTROLLER_ROWS, ROW_SCALES)
)


class IdealController:
    """The controller on real values: s = s + g * v over the state, then the input, from 0.0."""

    bounded = False

    def __init__(self):
        self.state = [0.0, 0.0, 0.0, 0.0]
        self.output = 0.0

    @staticmethod
    def sense(q):
        return q

    def update(self, u):
        c0, c1, c2, c3 = self.state
        c4, c5, c6 = u
        sums = [
            ((((((0.0 + g0 * c0) + g1 * c1) + g2 * c2) + g3 * c3) + g4 * c4) + g5 * c5) + g6 * c6
            for g0, g1, g2, g3, g4, g5, g6 in IDEAL_ROWS
        ]
        self.state = sums[:4]
        self.output = sums[4]

    def key(self):
        return struct.pack("<4d", *self.state)


def make_controller(variant):
    if variant == "ideal":
        return IdealController()
    overflow, rounding = variant.split("/")
    return FixedController(overflow, rounding)


# --- Scenarios -----------------------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Scenario:
    reference: float = REFERENCE
    initial: tuple = (0.0, 0.0, 0.0, 0.0)  # angle, position, angle rate, velocity
    steps: int = PROGRAM_STEPS
    variant: str = "wrap/floor"


class Loop:
    """Sensors, controller, actuator, plant: one step of a scenario's loop."""

    def __init__(self, scenario):
        self.controller = make_controller(scenario.variant)
        self.plant = Plant(scenario.initial)
        self.reference = scenario.reference
        self.sensed = [0.0, 0.0, 0.0]
        self.inputs = [0, 0, 0]

    def step(self):
        y = self.plant.outputs
        self.sensed = [sensor_scale(y[c], SENSOR_RANGE[c]) for c in range(3)]
        self.inputs = [self.controller.sense(q) for q in self.sensed]
        self.controller.update(self.inputs)
        self.plant.update(to_drive(float(self.controller.output), self.reference))

    def key(self):
        """The loop's whole state, bit for bit: what the next step depends on."""
        plant = self.plant
        return self.controller.key() + struct.pack("<7d", *plant.state, *plant.outputs)


# The plant's unstable mode z = w . (angle, rate) and |b| / (lambda - 1) of its one sample
# z' = lambda z + b u: beyond twice that times the largest |drive|, the run is lost.
UNSTABLE_ANGLE_WEIGHT = 0.9522957362605379
UNSTABLE_RATE_WEIGHT = 0.10007546402590398
UNSTABLE_GROWTH_PER_DRIVE = 0.25465152460377355
KEPT_ANGLE = 0.05
KEPT_POSITION = 0.05


def tail_start(steps):
    return steps - (steps // 10 if steps >= 10 else 1)


@dataclasses.dataclass
class Verdict:
    kept: bool = True
    by: str = "none"  # none, not_finite, beyond_recovery, not_at_reference
    step: int = -1
    not_finite_from: int = -1  # the first step observed with an output not finite


LOST_BY_TEXT = {
    "not_finite": "an output not finite",
    "beyond_recovery": "pendulum beyond recovery",
    "not_at_reference": "not balanced at the reference at the end",
    "none": "kept",
}


class Judge:
    def __init__(self, scenario, bounded):
        self.reference = scenario.reference
        largest_drive = DRIVE_RANGE + abs(scenario.reference * REFERENCE_GAIN)
        self.limit = 2.0 * UNSTABLE_GROWTH_PER_DRIVE * largest_drive if bounded else math.inf
        self.tail_start = tail_start(scenario.steps)
        self.out_of_band = False
        self.lost = None
        self.not_finite_from = -1

    def observe(self, k, plant):
        """False once the run is lost (the caller may stop)."""
        y = plant.outputs
        if not all(math.isfinite(v) for v in y):
            if self.not_finite_from < 0:
                self.not_finite_from = k
            return self._lose("not_finite", k)
        x = plant.state
        z = UNSTABLE_ANGLE_WEIGHT * x[0] + UNSTABLE_RATE_WEIGHT * x[2]
        if abs(z) > self.limit:
            return self._lose("beyond_recovery", k)
        if k >= self.tail_start and (
            abs(y[0]) > KEPT_ANGLE or abs(y[1] - self.reference) > KEPT_POSITION
        ):
            self.out_of_band = True
        return True

    def _lose(self, by, k):
        if self.lost is None:
            self.lost = Verdict(False, by, k)
        return False

    def verdict(self):
        if self.lost is not None:
            v = dataclasses.replace(self.lost)
        elif self.out_of_band:
            v = Verdict(False, "not_at_reference", -1)
        else:
            v = Verdict()
        v.not_finite_from = self.not_finite_from
        return v


def simulate(scenario, stop_early, watch=None):
    """Runs the scenario, calling watch(k, loop) after each step k; the verdict."""
    loop = Loop(scenario)
    judge = Judge(scenario, loop.controller.bounded)
    for k in range(scenario.steps):
        loop.step()
        if watch is not None:
            watch(k, loop)
        if not judge.observe(k, loop.plant) and stop_early:
            break
    return judge.verdict()


def judge(scenario):
    return simulate(scenario, True)


# --- run: one scenario and its summary -----------------------------------------------------------

COUNT_NAMES = (
    "sensor angle", "sensor position", "sensor drive",
    "state 0", "state 1", "state 2", "state 3", "command",
)  # fmt: skip


def beyond_int16(q):
    return not (-32769.0 < q < 32768.0)


class Band:
    def __init__(self):
        self.min = math.inf
        self.max = -math.inf
        self.finite = True  # every value added was finite

    def add(self, v):
        self.min = v if v < self.min else self.min
        self.max = v if v > self.max else self.max
        self.finite = self.finite and math.isfinite(v)


class ChannelUse:
    def __init__(self):
        self.largest = 0.0  # largest |truncated value|; NaN once one is NaN
        self.beyond = 0
        self.first = -1

    def note(self, v, k):
        m = abs(trunc(v))
        if m > self.largest or m != m:
            self.largest = m
        if beyond_int16(v):
            self.beyond += 1
            if self.first < 0:
                self.first = k


@dataclasses.dataclass
class RunSummary:
    verdict: Verdict
    history: list  # (time, angle, position, drive) of every step
    tail: list  # three Bands over the last tenth
    count: list  # eight ChannelUses
    first_wrap: int = -1
    first_wrap_channel: int = 0


def run_scenario(scenario):
    """The whole run (no early stop): its history, tail bands and counts before narrowing."""
    tail = tail_start(scenario.steps)
    bands = [Band() for _ in range(3)]
    count = [ChannelUse() for _ in COUNT_NAMES]
    history = []
    first = [-1, 0]
    state_before = [0, 0, 0, 0]

    def note(channel, v, k):
        count[channel].note(v, k)
        if beyond_int16(v) and first[0] < 0:
            first[:] = [k, channel]

    def watch(k, loop):
        nonlocal state_before
        y = loop.plant.outputs
        history.append((time_of(k), y[0], y[1], y[2]))
        for c in range(3):
            if k >= tail:
                bands[c].add(y[c])
        for c in range(3):
            note(c, loop.sensed[c], k)
        controller = loop.controller
        if isinstance(controller, IdealController):
            rows = controller.state + [controller.output]
        else:
            rows = [float(r) for r in wide_rows(state_before, loop.inputs, controller.rounding)]
            state_before = controller.state
        for r, v in enumerate(rows):
            note(3 + r, v, k)

    verdict = simulate(scenario, False, watch)
    return RunSummary(verdict, history, bands, count, first[0], first[1])


# --- settle --------------------------------------------------------------------------------------

SETTLED_BAND = 1e-6


@dataclasses.dataclass
class SettleRow:
    variant: str
    verdict: Verdict
    settled: bool
    tail: list  # three Bands
    mean_position: float
    dither_period: float  # 0.0: none
    cycle_period: int  # 0: none
    cycle_start: int
    tail_outputs: list  # (angle, position, drive) of each tail step


def median(values):
    ordered = sorted(values)
    if not ordered:
        return 0.0
    mid = len(ordered) // 2
    if len(ordered) % 2:
        return ordered[mid]
    return (ordered[mid - 1] + ordered[mid]) / 2.0


def find_cycle(scenario):
    """The first repeat of the loop's whole state within the run: (period, first step), where
    state n is the loop after n steps (0: as built) and the repeat needs start + period <= steps;
    (0, 0) when there is none."""
    loop = Loop(scenario)
    seen = {loop.key(): 0}
    for n in range(1, scenario.steps + 1):
        loop.step()
        key = loop.key()
        if key in seen:
            return n - seen[key], seen[key]
        seen[key] = n
    return 0, 0


def settle_row(scenario):
    steps = scenario.steps
    tail = tail_start(steps)
    bands = [Band() for _ in range(3)]
    outputs = []

    def watch(k, loop):
        if k >= tail:
            y = loop.plant.outputs
            for c in range(3):
                bands[c].add(y[c])
            outputs.append(tuple(y))

    verdict = simulate(scenario, False, watch)
    position = [y[1] for y in outputs]
    total = 0.0
    for p in position:
        total += p
    mean = total / float(len(position))
    gaps = []
    last_up = -1
    for k in range(1, len(position)):
        if position[k - 1] < mean <= position[k]:
            if last_up >= 0:
                gaps.append(time_of(k - last_up))
            last_up = k
    settled = verdict.kept and all(b.max - b.min <= SETTLED_BAND for b in bands)
    # A run gone non-finite is lost; its repeating NaN state is no limit cycle.
    period, start = find_cycle(scenario) if verdict.not_finite_from < 0 else (0, 0)
    return SettleRow(
        scenario.variant, verdict, settled, bands, mean, median(gaps), period, start, outputs
    )


def settle(base):
    return [settle_row(dataclasses.replace(base, variant=v)) for v in VARIANTS]


# --- margin --------------------------------------------------------------------------------------

REFERENCE_LIMIT = 10.0
ANGLE_LIMIT = 4.0


@dataclasses.dataclass
class MarginResult:
    searched_down: bool = False  # the given value is lost: searched down from it
    lost_at_start: bool = False  # searched down to the lower limit, nothing kept
    beyond: bool = False
    value: float = 0.0
    lost: float = 0.0
    first_wrap: int = -1
    first_wrap_channel: int = 0
    lost_by: str = "none"
    lost_step: int = -1


def round_half_away(x):
    """C's llround: to the nearest integer, halves away from zero (exact: Fraction)."""
    magnitude = abs(Fraction(x))
    n = math.floor(magnitude + Fraction(1, 2))
    return -n if x < 0 else n


def search_grid(kept_at, given, limit_value):
    """The largest value n / 10000 still kept (kept_at(n)) at the edge found by stepping 0.01
    from `given` (clamped to -limit..limit): up while kept, or down when it is lost; then
    bisection. Returns the result without the run past the edge, and that run's n (None when
    there is no edge)."""
    start = max(-limit_value, min(limit_value, given))
    limit = round_half_away(limit_value * 1e4)
    result = MarginResult()
    lo = round_half_away(start * 1e4)
    hi = lo
    if kept_at(lo):
        while True:
            if hi >= limit:
                result.beyond = True
                result.value = limit / 10000.0
                return result, None
            hi = min(hi + 100, limit)
            if not kept_at(hi):
                break
            lo = hi
    else:
        result.searched_down = True
        while True:
            if lo <= -limit:
                result.lost_at_start = True
                result.value = -limit / 10000.0
                return result, None
            lo = max(lo - 100, -limit)
            if kept_at(lo):
                break
            hi = lo
    while hi - lo > 1:
        mid = lo + (hi - lo) // 2
        if kept_at(mid):
            lo = mid
        else:
            hi = mid
    result.value = lo / 10000.0
    result.lost = hi / 10000.0
    return result, hi


def search_margin(scenario, by_reference):
    """The program's margin of the reference or of the initial angle (search_grid), with what
    the run just past the edge shows."""

    def at(n):
        x = n / 10000.0
        if by_reference:
            return dataclasses.replace(scenario, reference=x)
        return dataclasses.replace(scenario, initial=(x,) + tuple(scenario.initial[1:]))

    limit_value = REFERENCE_LIMIT if by_reference else ANGLE_LIMIT
    given = scenario.reference if by_reference else scenario.initial[0]
    result, past_n = search_grid(lambda n: judge(at(n)).kept, given, limit_value)
    if past_n is None:
        return result
    past = run_scenario(at(past_n))
    result.first_wrap = past.first_wrap
    result.first_wrap_channel = past.first_wrap_channel
    result.lost_by = past.verdict.by
    result.lost_step = past.verdict.step
    return result


def margin(base):
    """Per variant: (variant, the reference's margin, the initial angle's margin)."""
    rows = []
    for v in VARIANTS:
        s = dataclasses.replace(base, variant=v)
        rows.append((v, search_margin(s, True), search_margin(s, False)))
    return rows


def peak_angle_count(scenario):
    """The largest |truncated angle q| of the run, stopping once it is lost; NaN is skipped."""
    peak = 0.0

    def watch(k, loop):
        nonlocal peak
        m = abs(trunc(loop.sensed[0]))
        peak = m if peak < m else peak

    simulate(scenario, True, watch)
    return peak


def margin_sweep(base):
    """(reference, peak angle count of each variant) for references 0.5 + n * 0.005, n = 0..300."""
    rows = []
    for n in range(301):
        reference = 0.5 + n * 0.005
        peaks = [
            peak_angle_count(dataclasses.replace(base, variant=v, reference=reference))
            for v in VARIANTS
        ]
        rows.append((reference, peaks))
    return rows


# --- map -----------------------------------------------------------------------------------------

MAP_ANGLE = (-0.6, 1.8)
MAP_RATE = (-20.0, 35.0)
MAP_VARIANTS = ("wrap/floor", "saturate/floor", "ideal")


def map_angle(grid, j):
    return MAP_ANGLE[0] + (MAP_ANGLE[1] - MAP_ANGLE[0]) * j / (grid - 1)


def map_rate(grid, i):
    return MAP_RATE[0] + (MAP_RATE[1] - MAP_RATE[0]) * i / (grid - 1)


def kept_map(base, grid):
    """kept[v][i][j] for rate index i and angle index j; each cell from rest but for its initial
    angle and angle rate, stopping once lost."""
    kept = [[[0] * grid for _ in range(grid)] for _ in MAP_VARIANTS]
    for i in range(grid):
        for j in range(grid):
            initial = (map_angle(grid, j), 0.0, map_rate(grid, i), 0.0)
            for v, variant in enumerate(MAP_VARIANTS):
                s = dataclasses.replace(base, initial=initial, variant=variant)
                kept[v][i][j] = 1 if judge(s).kept else 0
    return kept


def kept_fraction(cells):
    flat = [c for row in cells for c in row]
    return sum(flat) / float(len(flat))


# --- The program's run, the ideal run and the report ---------------------------------------------


def program_run(variant="wrap/floor"):
    """The 71 steps of the program (or its ideal companion): (t, y0, y1, y2) and, for the report,
    the sensors' q and the command of each step."""
    loop = Loop(Scenario(variant=variant))
    samples, sensed, command = [], [], []
    for k in range(PROGRAM_STEPS):
        loop.step()
        y = loop.plant.outputs
        samples.append((time_of(k), y[0], y[1], y[2]))
        sensed.append(loop.sensed)
        command.append(loop.controller.output)
    return samples, sensed, command


def ideal_report(fixed, ideal):
    """Largest |difference| of each output with the first time it occurs, and the count use of the
    program's run: the same counts before narrowing as `pend_study run` logs for it."""
    samples = fixed[0]
    difference = [(0.0, 0.0)] * 3
    for s, i in zip(samples, ideal):
        for o in range(3):
            d = abs(s[1 + o] - i[1 + o])
            if d > difference[o][0]:
                difference[o] = (d, s[0])
    return difference, run_scenario(Scenario()).count


# --- Pins: the run hashes and the trace ----------------------------------------------------------


def run_hash(samples):
    """FNV-1a over the bytes of every value's bit pattern, low byte first."""
    h = 0xCBF29CE484222325
    for sample in samples:
        for v in sample:
            b = bits_of(v)
            for _ in range(8):
                h = ((h ^ (b & 0xFF)) * 0x100000001B3) & MASK64
                b >>= 8
    return h


class XorShift64Star:
    def __init__(self, seed):
        self.state = seed

    def next(self):
        s = self.state
        s ^= s >> 12
        s = (s ^ (s << 25)) & MASK64
        s ^= s >> 27
        self.state = s
        return (s * 0x2545F4914F6CDD1D) & MASK64

    def count(self):
        return wrap(self.next() >> 48, 16)

    def unit(self):
        return float(self.next() >> 11) * 2.0**-52 - 1.0

    def power_of_two(self, lo, hi):
        e = lo + self.next() % (hi - lo + 1)
        return double_of((e + 1023) << 52)


def trace_lines():
    """The output of the trace tool, line by line."""

    def controller_line(c):
        return "C " + " ".join("%04x" % (v & 0xFFFF) for v in [c.output] + c.state)

    def plant_line(p):
        return "P " + " ".join("%016x" % bits_of(v) for v in p.outputs + p.state)

    edges = (-32768, -1, 0, 1, 32767)
    starts = ((-32768,) * 4, (32767,) * 4, (-32768, 32767, -1, 1), (0, 0, 0, 0))
    for start in starts:
        for a in edges:
            for b in edges:
                for c in edges:
                    controller = FixedController(initial=start)
                    controller.update([a, b, c])
                    yield controller_line(controller)
    random = XorShift64Star(0x9E3779B97F4A7C15)
    controller = FixedController(initial=(12345, -23456, 32767, -32768))
    for _ in range(20000):
        controller.update([random.count(), random.count(), random.count()])
        yield controller_line(controller)
    for _ in range(200):
        scale = random.power_of_two(-1022, 900)
        plant = Plant([scale * random.unit() for _ in range(4)])
        for _ in range(64):
            plant.update(scale * random.unit())
            yield plant_line(plant)
    for tag, variant in (("L", "wrap/floor"), ("I", "ideal")):
        for sample in program_run(variant)[0]:
            yield tag + " " + " ".join("%016x" % bits_of(v) for v in sample)


def trace_text():
    return "".join(line + "\n" for line in trace_lines())


def pins():
    """The fixed-point run's hash, the ideal run's hash and the trace's SHA-256 (hex)."""
    return (
        run_hash(program_run("wrap/floor")[0]),
        run_hash(program_run("ideal")[0]),
        hashlib.sha256(trace_text().encode("ascii")).hexdigest(),
    )
