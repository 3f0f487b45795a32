"""The loop of any shape, step by step as pend_study runs a design file: binary64 floats in the
loop's order of operations, Python integers for the counts. It reads a design file (TOML) and
runs it with a fixed-point controller (wrap or saturate, floor or nearest) or the ideal one, and
judges the run kept or lost with the judge of a shape not the program's (the program's own shape
keeps its judge in pend_study; its histories are the same). The ideal controller runs on the
file's gains as given, unquantized. generate.py uses it to tune the example designs and to report
what each shows; it shares no code with the C++.

Needs numpy and scipy for the plant's zero-order hold and the judge's eigenvectors only: the
loop itself is plain Python floats and integers.
"""

import math
import struct
import tomllib

import scipy_needed

scipy_needed.require()
import numpy as np  # noqa: E402
import scipy.linalg  # noqa: E402

FULL_SCALE = 32768.0
INT64_LIMIT = 9223372036854775808.0  # 2^63


class Design:
    """A design file as the loop runs it: the discrete plant, the conversions, the controller's
    full-scale gains and their counts at the file's word length, and the judge's settings."""

    def __init__(self, path):
        with open(path, "rb") as f:
            doc = tomllib.load(f)
        self.path = path
        self.sample_time = float(doc.get("sample_time", 0.01))
        plant = doc["plant"]
        a = np.array(plant["A"], dtype=float)
        b = np.array(plant["B"], dtype=float)
        self.n, self.m = b.shape
        if plant.get("continuous", False):
            a, b = zero_order_hold(a, b, self.sample_time)
        self.a = [[float(v) for v in row] for row in a]
        self.b = [[float(v) for v in row] for row in b]
        self.c = [[float(v) for v in row] for row in plant["C"]]
        self.d = [[float(v) for v in row] for row in plant["D"]]
        self.p = len(self.c)
        self.initial = [float(v) for v in plant.get("initial", [0.0] * self.n)]
        self.states = plant.get("states", [f"x{i}" for i in range(self.n)])
        self.inputs = plant.get("inputs", [f"u{j}" for j in range(self.m)])
        self.outputs = plant.get("outputs", [f"y{c}" for c in range(self.p)])

        sensors = doc["sensors"]
        self.sensor_range = [float(v) for v in sensors["range"]]
        self.sensor_reference = [float(v) for v in sensors.get("reference", [0.0] * self.p)]
        actuator = doc["actuator"]
        self.actuator_range = per_drive(actuator["range"], self.m)
        self.reference_gain = per_drive(actuator.get("reference_gain", 0.0), self.m)

        ctl = doc["controller"]
        self.overflow = ctl.get("overflow", "wrap")
        self.rounding = ctl.get("rounding", "floor")
        self.word_length = int(ctl.get("word_length", 16))
        if "A" in ctl:
            # Counts and scales: the gains are what they stand for.
            self.k = len(ctl["A"])
            entries = [ra + rb for ra, rb in zip(ctl["A"] + ctl["C"], ctl["B"] + ctl["D"])]
            scales = (ctl["state_scale"], ctl["output_scale"])
            self.quantized = (entries, *scales)
            self.gains = [[(e / 32768.0) * (row_scale(*scales, i, self.k) / 32768.0)
                           for e in row] for i, row in enumerate(entries)]
        else:
            self.gains = full_scale_gains(ctl, self.sensor_range, self.actuator_range)
            self.k = len(self.gains) - self.m
            self.quantized = quantize(self.gains, self.k, self.word_length)

        self.judged, self.target, self.tolerance, self.bound = judge_settings(
            doc.get("judge", {}), self)
        self.modes = unstable_modes(self.a, self.b)

    def requantized(self, bits):
        """The same gains quantized to another coefficient word length."""
        return quantize(self.gains, self.k, bits)


def per_drive(value, m):
    return [float(v) for v in value] if isinstance(value, list) else [float(value)] * m


def zero_order_hold(a, b, t):
    """exp([[A, B], [0, 0]] t) = [[Ad, Bd], [0, I]]."""
    n, m = b.shape
    block = np.zeros((n + m, n + m))
    block[:n, :n] = a
    block[:n, n:] = b
    e = scipy.linalg.expm(block * t)
    return e[:n, :n], e[:n, n:]


def full_scale_gains(ctl, sensor_range, actuator_range):
    """The controller's rows (its k state rows, then its m command rows), each over
    [xc_0..xc_{k-1}, s_0..s_{p-1}], as gains on counts / 32768, in the binary64 order of the
    physical-gain conversion."""
    a, b, c, d = (ctl[key] for key in ("A_real", "B_real", "C_real", "D_real"))
    if ctl.get("gains", "full-scale") != "physical":
        return [list(map(float, ra)) + list(map(float, rb)) for ra, rb in zip(a + c, b + d)]
    x = [float(v) for v in ctl["state_range"]]
    rows = []
    for i in range(len(a)):
        rows.append([(a[i][l] * x[l]) / x[i] for l in range(len(x))] +
                    [(b[i][c_] * sensor_range[c_]) / x[i] for c_ in range(len(sensor_range))])
    for j in range(len(c)):
        rows.append([(c[j][l] * x[l]) / actuator_range[j] for l in range(len(x))] +
                    [(d[j][c_] * sensor_range[c_]) / actuator_range[j]
                     for c_ in range(len(sensor_range))])
    return rows


def equation_scale(largest, bits):
    """The scale that gives the largest |gain| the full word: None beyond 2^31 - 1."""
    step = math.ldexp(1.0, 16 - bits)
    words = math.ldexp(1.0, bits - 1) - 1.0
    scale = math.ceil(math.ldexp(largest, 30) / (step * words))
    if scale > 2147483647:
        return None
    return max(scale, 1)


def round_half_away(v):
    whole = math.floor(abs(v))
    return math.copysign(whole + (1.0 if abs(v) - whole >= 0.5 else 0.0), v)


def quantize(rows, k, bits):
    """(entries, state_scale, output_scale): each row's scale for its own largest |gain| (raised
    where the row's sum could leave int32), each entry the nearest multiple of 2^(16 - bits) to
    gain x 2^30 / its row's scale; a scale is one int when its rows agree, else the rows' list
    (the design file's forms)."""
    step = math.ldexp(1.0, 16 - bits)
    scales = []
    for row in rows:
        scale = equation_scale(max((abs(g) for g in row), default=0.0), bits)
        if scale is None:
            raise ValueError(f"a scale beyond 2^31 - 1 at {bits} bits")
        scales.append(scale)

    def words(row, scale):
        return [int(round_half_away(math.ldexp(g, 30) / float(scale) / step) * step) for g in row]

    entries = [words(row, scale) for row, scale in zip(rows, scales)]
    # A row whose sum of |entries| x 32768 could leave int32 gets a larger scale, until none
    # does: the tables the firmware's kernel takes.
    for n in range(65):
        over = [i for i, row in enumerate(entries) if 32768 * sum(map(abs, row)) > 2147483647]
        if not over:
            break
        i = over[0]
        was = float(scales[i])
        # By at least one word's share of the range: short words' rounding undoes less.
        raised = max(math.ceil(was * float(32768 * sum(map(abs, entries[i]))) / 2147483647.0) + 1.0,
                     was + math.ceil(was * step / 32768.0))  # fmt: skip
        if n == 64 or raised > 2147483647:
            raise ValueError(f"no scale keeps row {i}'s sum within int32 at {bits} bits")
        scales[i] = int(raised)
        entries[i] = words(rows[i], scales[i])

    def shared(group):
        return group[0] if group and all(v == group[0] for v in group) else (group or 1)

    return entries, shared(scales[:k]), shared(scales[k:])


def row_scale(state_scale, output_scale, i, k):
    """Row i's scale (k state rows, then the commands'), each given as one int or a list."""
    scale, row = (state_scale, i) if i < k else (output_scale, i - k)
    return scale[row] if isinstance(scale, list) else scale


def judge_settings(table, design):
    """Which outputs are judged, their targets ("reference" or a number), tolerances and the
    bound of every output, from the [judge] table and the defaults of a shape not the
    program's."""
    names = design.outputs
    ranges = design.sensor_range
    with_reference = [c for c in range(design.p) if design.sensor_reference[c] != 0.0]
    judged = with_reference or list(range(design.p))
    target = {c: ("reference" if with_reference else 0.0) for c in judged}
    tolerance = {c: 0.02 * ranges[c] for c in judged}
    if "target" in table:
        target = {names.index(name): value for name, value in table["target"].items()}
        judged = sorted(target)
    for name, value in table.get("tolerance", {}).items():
        tolerance[names.index(name)] = float(value)
    bound = [10.0 * r for r in ranges]
    for name, value in table.get("bound", {}).items():
        bound[names.index(name)] = float(value)
    return judged, target, tolerance, bound


def unstable_modes(a, b):
    """(w, limit_per_drive) for each eigenvalue beyond the unit circle (one of each conjugate
    pair): w the left eigenvector, and |w . B[:, j]| / (|lambda| - 1) for each drive j."""
    values, vectors = np.linalg.eig(np.array(a).T)
    modes = []
    for lam, w in zip(values, vectors.T):
        if abs(lam) <= 1.0 or lam.imag < 0.0:
            continue
        per_drive = [abs(np.dot(w, np.array(b)[:, j])) / (abs(lam) - 1.0)
                     for j in range(len(b[0]))]
        modes.append((w, per_drive))
    return modes


def wrap(v, bits):
    half = 1 << (bits - 1)
    return ((v + half) % (1 << bits)) - half


def clamp(v, bits):
    half = 1 << (bits - 1)
    return max(-half, min(half - 1, v))


def sensor_count(q, overflow):
    if overflow == "wrap":
        if not math.isfinite(q) or q < -INT64_LIMIT or q >= INT64_LIMIT:
            return 0
        return wrap(int(q), 16)  # int() truncates toward zero
    if q != q:
        return 0
    if q >= 32767.0:
        return 32767
    if q <= -32768.0:
        return -32768
    return int(q)


def shift(v, rounding):
    """v / 2^15 floored, or rounded to nearest with halves up (2^14 added first)."""
    return (v + (1 << 14)) >> 15 if rounding == "nearest" else v >> 15


def finish(acc, scale, overflow, rounding):
    """A row's end: shift by 15, times the scale, shift by 15, narrow to int16."""
    product = shift(acc, rounding) * scale
    product = wrap(product, 32) if overflow == "wrap" else clamp(product, 32)
    result = shift(product, rounding)
    return wrap(result, 16) if overflow == "wrap" else clamp(result, 16)


def exact_row(total, scale, rounding):
    """A row's value before narrowing, its sum and scale product exact."""
    return shift(shift(total, rounding) * scale, rounding)


class Run:
    """A run's verdict and what the report reads from it."""

    def __init__(self):
        self.kept = True
        self.lost_by = None  # "not_finite", "beyond_bound", "beyond_recovery", "not_at_target"
        self.step = -1
        self.first_wrap = None  # (step, channel) of the first count beyond int16
        self.peaks = {}  # channel -> largest |count| before narrowing
        self.tail = {}  # output name -> (min, max) over the last tenth
        self.tail_mean = {}  # output name -> its mean over the last tenth
        self.tail_commands = {}  # input name -> (min, max) of its command over the last tenth
        self.cycle = None  # (first step, period) when the loop's whole state repeats

    def lose(self, by, step):
        if self.kept:
            self.kept, self.lost_by, self.step = False, by, step


def tail_start(steps):
    return steps - (steps // 10 if steps >= 10 else 1)


def run(design, reference, steps, controller="fixed", overflow=None, rounding=None,
        quantized=None, initial=None, stop_early=False, find_cycle=False, history=None):
    """One scenario: controller "fixed" (the design's arithmetic unless overflow or rounding is
    given, its counts unless quantized is) or "ideal". With a list as history, each step's time
    and outputs are appended to it."""
    d = design
    overflow = overflow or d.overflow
    rounding = rounding or d.rounding
    entries, state_scale, output_scale = quantized or d.quantized
    ideal = controller == "ideal"
    x = list(initial if initial is not None else d.initial)
    y = [0.0] * d.p
    xc = [0.0 if ideal else 0] * d.k
    # The bound on each unstable mode past which no drive brings it back, with a factor of 2.
    limits = [2.0 * sum(growth * (d.actuator_range[j] + abs(reference * d.reference_gain[j]))
                        for j, growth in enumerate(per_drive)) for _, per_drive in d.modes]
    targets = {c: (reference * d.sensor_reference[c] if d.sensor_reference[c] != 0.0
                   else reference) if t == "reference" else float(t)
               for c, t in d.target.items()}
    start = tail_start(steps)
    result = Run()
    channels = ([f"sensor {name}" for name in d.outputs] + [f"state {i}" for i in range(d.k)] +
                ([f"command {name}" for name in d.inputs] if d.m > 1 else ["command"]))
    peaks = [0] * len(channels)
    seen = {}
    out_of_band = False
    tail = [[math.inf, -math.inf] for _ in range(d.p)]
    tail_sum = [0.0] * d.p
    tail_commands = [[math.inf, -math.inf] for _ in range(d.m)]
    for j in range(steps):
        # Sensors: the outputs of the previous step's update.
        q = [(FULL_SCALE * (y[c] if d.sensor_reference[c] == 0.0
                            else y[c] - reference * d.sensor_reference[c])) / d.sensor_range[c]
             for c in range(d.p)]
        if ideal:
            s = q
            rows = []
            for row in d.gains:
                acc = 0.0
                for l in range(d.k):
                    acc = acc + row[l] * xc[l]
                for c in range(d.p):
                    acc = acc + row[d.k + c] * q[c]
                rows.append(acc)
            for i, v in enumerate(q + rows):
                peaks[i] = max(peaks[i], abs(v)) if math.isfinite(v) else math.inf
        else:
            s = [sensor_count(v, overflow) for v in q]
            for c, v in enumerate(q):
                wide = int(v) if math.isfinite(v) and abs(v) < INT64_LIMIT else 0
                peaks[c] = max(peaks[c], abs(wide))
                if result.first_wrap is None and not -32768 <= wide <= 32767:
                    result.first_wrap = (j, channels[c])
            rows = []
            for i, row in enumerate(entries):
                total = sum(e * v for e, v in zip(row, xc + s))
                scale = row_scale(state_scale, output_scale, i, d.k)
                rows.append(finish(wrap(total, 32), scale, overflow, rounding))
                exact = exact_row(total, scale, rounding)
                peaks[d.p + i] = max(peaks[d.p + i], abs(exact))
                if result.first_wrap is None and not -32768 <= exact <= 32767:
                    result.first_wrap = (j, channels[d.p + i])
        xc = rows[:d.k]
        commands = rows[d.k:]
        u = [(float(commands[jj]) * d.actuator_range[jj]) / FULL_SCALE +
             reference * d.reference_gain[jj] for jj in range(d.m)]
        nxt = []
        for i in range(d.n):
            acc = 0.0
            for l in range(d.n):
                acc = d.a[i][l] * x[l] + acc
            for jj in range(d.m):
                acc = d.b[i][jj] * u[jj] + acc
            nxt.append(acc)
        y = []
        for c in range(d.p):
            acc = 0.0
            for l in range(d.n):
                acc = d.c[c][l] * x[l] + acc
            for jj in range(d.m):
                acc = d.d[c][jj] * u[jj] + acc
            y.append(acc)
        x = nxt
        if history is not None:
            history.append((j * d.sample_time, y))
        # The judge, in its order.
        if not all(math.isfinite(v) for v in y):
            result.lose("not_finite", j)
        elif any(abs(y[c]) > d.bound[c] for c in range(d.p)):
            result.lose("beyond_bound", j)
        elif not ideal and any(abs(np.dot(w, x)) > limit
                               for (w, _), limit in zip(d.modes, limits)):
            result.lose("beyond_recovery", j)
        if not result.kept and stop_early:
            break
        if j >= start:
            for jj in range(d.m):
                v = commands[jj]
                tail_commands[jj] = [min(tail_commands[jj][0], v), max(tail_commands[jj][1], v)]
            for c in range(d.p):
                tail[c] = [min(tail[c][0], y[c]), max(tail[c][1], y[c])]
                tail_sum[c] += y[c]
                if c in targets and abs(y[c] - targets[c]) > d.tolerance[c]:
                    out_of_band = True
        if find_cycle and result.cycle is None:
            key = (tuple(xc), struct.pack(f"{d.n + d.p}d", *x, *y))
            if key in seen:
                result.cycle = (seen[key], j - seen[key])
            else:
                seen[key] = j
    if out_of_band:
        result.lose("not_at_target", -1)
    result.peaks = dict(zip(channels, peaks))
    result.tail = {d.outputs[c]: tuple(tail[c]) for c in range(d.p)}
    result.tail_mean = {d.outputs[c]: tail_sum[c] / (steps - start) for c in range(d.p)}
    result.tail_commands = {d.inputs[jj]: tuple(tail_commands[jj]) for jj in range(d.m)}
    return result


def kept(design, reference, steps, **options):
    return run(design, reference, steps, stop_early=True, **options).kept


def margin(design, start, steps, limit=10.0, **options):
    """The largest reference kept, to 1e-4, searching up from `start` by 0.01 and bisecting:
    None when `start` itself is lost, `limit` when every step up to it is kept."""
    if not kept(design, start, steps, **options):
        return None
    i = 1
    while start + i * 0.01 <= limit and kept(design, start + i * 0.01, steps, **options):
        i += 1
    if start + i * 0.01 > limit:
        return limit
    low, high = start + (i - 1) * 0.01, start + i * 0.01
    while high - low > 1e-4:
        middle = (low + high) / 2.0
        if kept(design, middle, steps, **options):
            low = middle
        else:
            high = middle
    return low


def loop_radius(design, quantized=None):
    """The spectral radius of the loop as a linear system on the counts' real gains (no count
    rounding, no overflow): its state the plant's, the sensors' last reading and the
    controller's; above 1 the quantized gains alone make the loop unstable."""
    d = design
    entries, state_scale, output_scale = quantized or d.quantized
    g = np.array([[(e / 32768.0) * (row_scale(state_scale, output_scale, i, d.k) / 32768.0)
                   for e in row] for i, row in enumerate(entries)])
    a_c, b_c, c_c, d_c = g[:d.k, :d.k], g[:d.k, d.k:], g[d.k:, :d.k], g[d.k:, d.k:]
    sense = np.diag([FULL_SCALE / r for r in d.sensor_range])
    drive = np.diag([r / FULL_SCALE for r in d.actuator_range])
    a, b, c, d_ = (np.array(m) for m in (d.a, d.b, d.c, d.d))
    n, p = d.n, d.p
    loop = np.zeros((n + p + d.k, n + p + d.k))
    # The drive is B (drive) (C_c xc + D_c (sense) y); the next reading C x + D u.
    loop[:n, :n] = a
    loop[:n, n:n + p] = b @ drive @ d_c @ sense
    loop[:n, n + p:] = b @ drive @ c_c
    loop[n:n + p, :n] = c
    loop[n:n + p, n:n + p] = d_ @ drive @ d_c @ sense
    loop[n:n + p, n + p:] = d_ @ drive @ c_c
    loop[n + p:, n:n + p] = b_c @ sense
    loop[n + p:, n + p:] = a_c
    return float(max(abs(np.linalg.eigvals(loop))))
