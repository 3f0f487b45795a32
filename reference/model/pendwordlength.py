"""wordlength of a design of any shape: what `pend_study wordlength --design F` computes, from the
definitions alone (docs/study.md, docs/json.md), sharing no code with the C++.

- the design's full-scale real gains (the file's, or what its counts stand for) quantized to each
  coefficient word length, each row's scale filling the range, raised where the row's sum could
  leave int32 (pendesign.quantize_within_int32);
- each length's long run with Q15 counts, on the design's own arithmetic: kept or lost, and each
  output's mean and band over the last tenth; the offset of a rest point is its mean less the
  ideal loop's (the binary64 controller on the unquantized gains);
- the same coefficients with Q31 counts: each sensor's q times 2^16 truncated to 32 bits (wrapped
  or clamped), every row summed exactly, shifted by 15, times its scale (wrapped modulo 2^64 or
  clamped to int64), shifted by 15 again and narrowed to 32 bits; a command divided by 2^16
  before the drive;
- the reference margin of each length: searched up from the reference only, over 2000 steps;
- the fewest bits: the fewest such that it and every longer word keep the loop and every rest
  point within its tolerance. The program's form takes its rest point on the position alone
  (tolerance 0.01 by default); any other design on each output it judges (by default each
  judged output's judge tolerance / 5).

The loop, judge and margin search are pendesign's and pendmodel's; Python's integers are exact,
so the 64-bit sums and products are written as the mathematics, with the wrap or clamp applied
where the definitions put it.
"""

import dataclasses
import math

import pendesign
import pendjson
import pendmodel as m

MARGIN_STEPS = 2000  # the reference margin's runs, as scale's
PROGRAM_TOLERANCE = 0.01
JUDGE_TOLERANCE_PARTS = 5.0
INT32_MIN, INT32_MAX = -(1 << 31), (1 << 31) - 1
INT64_MIN, INT64_MAX = -(1 << 63), (1 << 63) - 1
Q31_PER_Q15 = 65536.0


# --- The Q31 loop --------------------------------------------------------------------------------


def wide_count(q, overflow):
    """A sensor's Q31 count: q x 2^16 truncated toward zero; wrapped to 32 bits (0 where not
    finite or beyond int64, as a Q15 count), or clamped (NaN to 0)."""
    x = q * 65536.0
    if overflow == "wrap":
        return m.wrap(m.truncate_to_int64(x), 32)
    if x != x:
        return 0
    if x >= 2147483647.0:
        return INT32_MAX
    if x <= -2147483648.0:
        return INT32_MIN
    return int(x)


def wide_row(acc, scale, overflow, rounding):
    """A row's exact sum to its Q31 result: shift, scale product, shift, narrowing."""
    half = 1 << 14
    shifted = acc >> 15 if rounding == "floor" else (acc + half) >> 15
    product = shifted * scale
    if overflow == "wrap":
        product = m.wrap(product, 64)
    else:
        product = m.clamp(product, INT64_MIN, INT64_MAX)
    result = product >> 15 if rounding == "floor" else (product + half) >> 15
    return m.wrap(result, 32) if overflow == "wrap" else m.clamp(result, INT32_MIN, INT32_MAX)


class WideLoop:
    """The design's loop with Q31 counts under a fixed-point `variant`, at rest at the start as
    pendesign.DesignLoop is."""

    def __init__(self, design, reference, variant):
        self.design, self.reference = design, reference
        self.overflow, self.rounding = variant.split("/")
        _, drives, _, k = design.shape
        a, b, c, d = design.counts
        self.rows = [ra + rb for ra, rb in zip(a, b)] + [rc + rd for rc, rd in zip(c, d)]
        self.scales = pendesign.row_scales(design)
        self.k = k
        self.xc = [0] * k
        self.x = list(design.initial)
        self.y = [0.0] * len(design.outputs)

    def step(self):
        d, r = self.design, self.reference
        s = []
        for c, y in enumerate(self.y):
            e = y if d.sensor_reference[c] == 0.0 else y - r * d.sensor_reference[c]
            s.append(wide_count(m.sensor_scale(e, d.sensor_range[c]), self.overflow))
        entries = self.xc + s
        out = [wide_row(sum(e * v for e, v in zip(row, entries)), scale, self.overflow,
                        self.rounding) for row, scale in zip(self.rows, self.scales)]  # fmt: skip
        self.xc, command = out[: self.k], out[self.k :]
        drive = [m.to_drive(float(v) / Q31_PER_Q15, r, d.actuator_range[j], d.reference_gain[j])
                 for j, v in enumerate(command)]  # fmt: skip
        plant = d.discrete
        self.y = pendesign._plant_rows(plant["C"], plant["D"], self.x, drive)
        self.x = pendesign._plant_rows(plant["A"], plant["B"], self.x, drive)
        return self.y, self.x


class NarrowLoop:
    """pendesign's loop (Q15 counts, or the ideal controller), stepping to (y, x)."""

    def __init__(self, design, reference, variant):
        self.loop = pendesign.DesignLoop(design, reference, variant)

    def step(self):
        r = self.loop.step()
        return r.y, r.x


# --- Long runs -----------------------------------------------------------------------------------


@dataclasses.dataclass
class LongRun:
    verdict: m.Verdict
    means: list  # each output's mean over the last tenth
    bands: list  # and its band there


def long_run(design, reference, steps, variant, wide=False):
    """Every step of the run judged (never stopped early): the verdict and each output's tail
    mean (summed from 0.0 in step order) and band."""
    loop = (WideLoop if wide else NarrowLoop)(design, reference, variant)
    judge = pendesign.DesignJudge(design, reference, steps, variant != "ideal")
    tail = m.tail_start(steps)
    p = len(design.outputs)
    sums, bands = [0.0] * p, [m.Band() for _ in range(p)]
    for k in range(steps):
        y, x = loop.step()
        judge.observe(k, y, x)
        if k >= tail:
            for c in range(p):
                sums[c] += y[c]
                bands[c].add(y[c])
    return LongRun(judge.verdict(), [v / float(steps - tail) for v in sums], bands)


def settled_somewhere(run, c):
    return math.isfinite(run.means[c]) and run.bands[c].min <= run.bands[c].max


def width(run, c):
    return run.bands[c].max - run.bands[c].min


# --- The reference margin, searched up only ------------------------------------------------------


def margin_up(design, reference, variant):
    """The largest reference kept above the given one (lost_at_start when the given one is lost:
    nothing is searched down), with the run just past the edge."""
    verdicts = {}

    def kept_at(n):
        if n not in verdicts:
            run = pendesign.run_design(design, n / 10000.0, MARGIN_STEPS, variant, stop_early=True)
            verdicts[n] = run.verdict.kept
        return verdicts[n]

    given = max(-m.REFERENCE_LIMIT, min(m.REFERENCE_LIMIT, reference))
    if not kept_at(m.round_half_away(given * 1e4)):
        return dataclasses.replace(m.MarginResult(), lost_at_start=True)
    result, past_n = m.search_grid(kept_at, reference, m.REFERENCE_LIMIT)
    if past_n is not None:
        past = pendesign.run_design(design, past_n / 10000.0, MARGIN_STEPS, variant)
        result.first_wrap, result.first_wrap_channel = pendesign.first_wrap(past)
        result.lost_by, result.lost_step = past.verdict.by, past.verdict.step
    return result


# --- wordlength ----------------------------------------------------------------------------------


@dataclasses.dataclass
class RestOutput:
    output: int
    name: str
    target: float
    tolerance: float


def rest_outputs(design, reference, tolerance=None):
    """The outputs the offsets are taken on: the program form's position, else every judged
    output in output order."""
    if pendesign.program_form(design):
        tol = PROGRAM_TOLERANCE if tolerance is None else tolerance
        return [RestOutput(1, "position", reference, tol)]
    return [RestOutput(c, design.outputs[c], pendesign.judged_target(design, reference, c, target),
                       tol / JUDGE_TOLERANCE_PARTS if tolerance is None else tolerance)
            for c, target, tol in design.judged]  # fmt: skip


@dataclasses.dataclass
class Row:
    bits: int
    fits: bool
    why: str = None
    state_scale: int = 0
    output_scale: int = 0
    rows_within_int32: bool = True
    q15: LongRun = None
    q31: LongRun = None
    margin: m.MarginResult = None


def quantized(design, bits):
    """The design at `bits`-bit coefficients (None where no scale holds them) and why not."""
    try:
        counts, state_scale, output_scale = pendesign.quantize_within_int32(design.ideal_gains,
                                                                            bits)  # fmt: skip
    except pendesign.DesignError as e:
        return None, e.why
    return dataclasses.replace(design, counts=counts, state_scale=state_scale,
                               output_scale=output_scale, word_length=bits), None  # fmt: skip


def rows_within_int32(design):
    """Every row's |entries| x 32768 summed stays within int32."""
    a, b, c, d = design.counts
    rows = [ra + rb for ra, rb in zip(a, b)] + [rc + rd for rc, rd in zip(c, d)]
    return all(32768 * sum(abs(e) for e in row) <= INT32_MAX for row in rows)


@dataclasses.dataclass
class Result:
    variant: str
    reference: float
    steps: int
    lo: int
    hi: int
    program_form: bool
    outputs: list  # RestOutput
    ideal: LongRun
    rows: list
    fewest: int  # None when no word length keeps the rest point


def wordlength(design, reference, steps, lo, hi, tolerance=None, margins=True):
    """Each word length from hi down to lo on the design's own arithmetic; `margins` False
    leaves the margin searches out (their runs are the slow part)."""
    variant = design.overflow + "/" + design.rounding
    outputs = rest_outputs(design, reference, tolerance)
    ideal = long_run(design, reference, steps, "ideal")
    rows, fewest, all_keep = [], None, True
    for bits in range(hi, lo - 1, -1):
        q, why = quantized(design, bits)
        row = Row(bits, q is not None, why)
        if q is not None:
            row.state_scale, row.output_scale = q.state_scale, q.output_scale
            row.rows_within_int32 = rows_within_int32(q)
            row.q15 = long_run(q, reference, steps, variant)
            row.q31 = long_run(q, reference, steps, variant, wide=True)
            row.margin = margin_up(q, reference, variant) if margins else None
        keeps = row.fits and row.q15.verdict.kept and all(
            abs(row.q15.means[o.output] - ideal.means[o.output]) <= o.tolerance for o in outputs)
        all_keep = all_keep and keeps
        if all_keep:
            fewest = bits
        rows.append(row)
    return Result(variant, reference, steps, lo, hi, pendesign.program_form(design), outputs,
                  ideal, rows, fewest)


# --- Its JSON ------------------------------------------------------------------------------------


def band_ratio(row, result):
    if not result.outputs:
        return None
    c = result.outputs[0].output
    w31 = width(row.q31, c)
    return width(row.q15, c) / w31 if w31 > 0.0 else None


def run_json(run, result):
    if result.program_form:
        shown = settled_somewhere(run, 1)
        return {
            "kept": run.verdict.kept,
            "offset": pendjson.number(run.means[1] - result.ideal.means[1]) if shown else None,
            "position_band": pendjson.band(run.bands[1]) if shown else None,
            "band_width": pendjson.number(width(run, 1)) if shown else None,
        }
    judged = {}
    for o in result.outputs:
        c, shown = o.output, settled_somewhere(run, o.output)
        judged[o.name] = {
            "offset": pendjson.number(run.means[c] - result.ideal.means[c]) if shown else None,
            "from_target": pendjson.number(run.means[c] - o.target) if shown else None,
            "band": pendjson.band(run.bands[c]) if shown else None,
            "band_width": pendjson.number(width(run, c)) if shown else None,
        }
    return {"kept": run.verdict.kept, "judged": judged}


def wordlength_json(design, result):
    """The keys of `pend_study wordlength --format json` the model gives: all but the design's
    and the arithmetic's description (model.designs checks those), with no design written."""
    doc = {
        "command": "wordlength",
        "controller": result.variant,
        "scenario": {"reference": result.reference,
                     "initial": dict(zip(design.states, design.initial)), "steps": result.steps},
        "longest": result.hi,
        "shortest": result.lo,
        "tail_steps": result.steps - m.tail_start(result.steps),
        "margin_steps": MARGIN_STEPS,
    }  # fmt: skip
    if result.program_form:
        doc["ideal_rest"] = pendjson.number(result.ideal.means[1])
        doc["tolerance"] = result.outputs[0].tolerance
    else:
        doc["judged"] = {o.name: {"ideal_rest": pendjson.number(result.ideal.means[o.output]),
                                  "target": o.target,
                                  "from_target": pendjson.number(
                                      result.ideal.means[o.output] - o.target),
                                  "tolerance": o.tolerance}
                         for o in result.outputs}  # fmt: skip
    doc["fewest_bits"] = result.fewest
    doc["written"] = None
    names = pendesign.count_names(design)
    given = max(-m.REFERENCE_LIMIT, min(m.REFERENCE_LIMIT, result.reference))
    doc["rows"] = []
    for r in result.rows:
        row = {"bits": r.bits, "fits": r.fits, "why": r.why}
        if r.fits:
            ratio = band_ratio(r, result)
            row |= {
                "state_scale": r.state_scale,
                "output_scale": r.output_scale,
                "rows_within_int32": r.rows_within_int32,
                "q15": run_json(r.q15, result),
                "reference_margin": (pendjson.margin_search(r.margin, given, m.REFERENCE_LIMIT,
                                                            names) if r.margin else None),
                "q31": run_json(r.q31, result),
                "band_ratio": pendjson.number(ratio) if ratio is not None else None,
            }  # fmt: skip
        else:
            row |= {k: None for k in ("state_scale", "output_scale", "rows_within_int32", "q15",
                                      "reference_margin", "q31", "band_ratio")}  # fmt: skip
        doc["rows"].append(row)
    return doc
