"""scale of a design of any shape, from its definition (docs/designs.md, pend_study scale --help),
sharing no code with the C++: on pendesign.py's loop and design reader.

- the count channels: every sensor, every controller state, every command (pendesign's names);
- a run's peaks: the largest |count| of each channel, the run stopping once lost;
- the sweep: the references from the scenario's on the grid of 0.01 up to `up_to`, and `up_to`;
- the worst-case bounds: full scale for a sensor, 32768 x the l1 norm of the impulse response
  from every sensor count (within full scale) to each state and command, on the real gains the
  tables stand for (pendesign.filter_bounds, every range 1);
- the proposal: a diagonal state scaling T and sensor range factors L sized on the ideal loop's
  sweep so that every sensor and state count peaks at 32768 x 2^-headroom, then corrected on the
  fixed-point proposal's own sweep for up to 12 passes (each pass that misses the target aims
  0.3% lower), the pass with the smallest worst count over the target kept; the gains
  A' = T A T^-1, B' = T B L, C' = C T^-1, D' = D L quantized to the design's word length with
  each row's scale raised where its sum could leave int32 (pendesign.quantize_within_int32); with
  the ranges kept (keep_ranges), L = 1 and only the states' peaks are aimed at.

Every figure is binary64 in the C++'s order of operations and the loop is pendesign's, so the
counts, factors, ranges and scales are the program's exactly.
"""

import dataclasses
import math

import pendesign
import pendmodel as m

REFERENCE_STEP = 0.01
REFERENCE_LIMIT = 10.0
PASSES = 12
STEPS_BACK = 3
INT32_MAX = (1 << 31) - 1


def variant_of(design):
    """The design's own arithmetic."""
    return "%s/%s" % (design.overflow, design.rounding)


def sizes(design):
    """(p sensors, k controller states, m commands): the channels in that order."""
    n, drives, p, k = design.shape
    return p, k, drives


def sweep_references(start, up_to):
    """start, the grid n / 100 strictly between, then up_to (when above start)."""
    if not (abs(start) <= REFERENCE_LIMIT and abs(up_to) <= REFERENCE_LIMIT):
        raise ValueError("a reference beyond the limit")
    refs = [start]
    n = math.floor(start * 100.0) + 1
    while n / 100.0 < up_to:
        if n / 100.0 > start:
            refs.append(n / 100.0)
        n += 1
    if up_to > start:
        refs.append(up_to)
    return refs


@dataclasses.dataclass
class Peaks:
    count: list  # one per channel
    lost: bool


def run_peaks(design, reference, steps, variant):
    run = pendesign.run_design(design, reference, steps, variant, stop_early=True)
    return Peaks([use.largest for use in run.count], not run.verdict.kept)


def sweep_peaks(design, start, up_to, steps, variant):
    peaks = None
    for r in sweep_references(start, up_to):
        p = run_peaks(design, r, steps, variant)
        if peaks is None:
            peaks = Peaks([0.0] * len(p.count), False)
        peaks.count = [b if a < b else a for a, b in zip(peaks.count, p.count)]
        peaks.lost = peaks.lost or p.lost
    return peaks


def tables_gains(design):
    """The real gains the tables stand for."""
    return pendesign.real_gain_rows(design.counts, design.state_scale, design.output_scale)


def worst_case_bounds(design):
    """Each channel's bound in counts: a sensor's full scale, a state's and a command's 32768 x
    its l1 norm; inf where A's powers do not die out."""
    p, k, drives = sizes(design)
    bounds = pendesign.filter_bounds(tables_gains(design), [1.0] * p)
    if bounds is None:
        return [m.FULL_SCALE] * p + [math.inf] * (k + drives)
    states, commands = bounds
    return [m.FULL_SCALE] * p + [m.FULL_SCALE * b for b in states + commands]


def transformed(gains, t, l):
    """A' = T A T^-1, B' = T B L, C' = C T^-1, D' = D L, each entry in this order."""
    a, b, c, d = gains
    return (
        [[t[i] * a[i][j] / t[j] for j in range(len(t))] for i in range(len(t))],
        [[t[i] * b[i][s] * l[s] for s in range(len(l))] for i in range(len(t))],
        [[row[i] / t[i] for i in range(len(t))] for row in c],
        [[row[s] * l[s] for s in range(len(l))] for row in d],
    )


def with_tables(design, tables, sensor_range):
    """The design on other counts and scales and sensor ranges (its plant and judge as they are)."""
    counts, state_scale, output_scale = tables
    return dataclasses.replace(
        design, counts=counts, state_scale=state_scale, output_scale=output_scale,
        sensor_range=tuple(sensor_range), word_length=design.word_length, gains="counts",
        ideal_gains=pendesign.real_gain_rows(counts, state_scale, output_scale))  # fmt: skip


def aim_at(peaks, aim, t, l, keep_ranges=False):
    """Each factor moved so its count's peak lands at `aim`: a sensor by its range (unless the
    ranges are kept), a state by T."""
    for c in range(len(l)):
        if not keep_ranges and peaks.count[c] > 0.0:
            l[c] *= peaks.count[c] / aim
    for i in range(len(t)):
        if peaks.count[len(l) + i] > 0.0:
            t[i] *= aim / peaks.count[len(l) + i]


@dataclasses.dataclass
class Proposal:
    fits: bool
    up_to: float
    state_factor: list = None
    range_factor: list = None
    design: object = None
    peaks: Peaks = None
    scales_raised: bool = False
    why: str = ""


def target_of(headroom):
    return m.FULL_SCALE * 2.0 ** (-headroom)


def propose_for(design, start, up_to, steps, headroom, keep_ranges=False):
    p, k, _ = sizes(design)
    target = target_of(headroom)
    gains = design.ideal_gains  # the file's gains, or what its tables stand for
    t, l = [1.0] * k, [1.0] * p
    aim_at(sweep_peaks(design, start, up_to, steps, "ideal"), target, t, l, keep_ranges)
    best, aim = math.inf, target
    proposal = Proposal(True, up_to)
    for n in range(PASSES):
        # The design's own word length: a design of shorter words keeps them.
        try:
            tables = pendesign.quantize_within_int32(transformed(gains, t, l), design.word_length)
        except pendesign.DesignError as e:
            return Proposal(False, up_to, why=e.why)
        candidate = with_tables(design, tables,
                                [r * f for r, f in zip(design.sensor_range[:p], l)])  # fmt: skip
        peaks = sweep_peaks(candidate, start, up_to, steps, variant_of(design))
        worst = math.inf if peaks.lost else 0.0
        for c in range(p if keep_ranges else 0, p + k):  # the counts the scaling moves
            worst = max(worst, peaks.count[c] / target)
        if worst < best:
            best = worst
            plain = pendesign.quantize(transformed(gains, t, l), design.word_length)
            proposal = Proposal(True, up_to, list(t), list(l), candidate, peaks,
                                plain != tables)  # fmt: skip
        if n > 0 and worst <= 1.0:
            break
        aim *= 0.997 if worst > 1.0 else 1.0
        aim_at(peaks, aim, t, l, keep_ranges)
    if best == math.inf:
        return Proposal(False, up_to, why="no scaling tried keeps the loop")
    return proposal


def command_peak(design, peaks):
    p, k, drives = sizes(design)
    most = 0.0
    for c in range(p + k, p + k + drives):
        most = peaks.count[c] if most < peaks.count[c] else most
    return most


def fixed_peak(design, peaks, keep_ranges):
    """The largest peak of the counts no scaling moves: the commands, and kept sensors."""
    p, _, _ = sizes(design)
    most = command_peak(design, peaks)
    for c in range(p if keep_ranges else 0):
        most = peaks.count[c] if most < peaks.count[c] else most
    return most


def largest_reference(design, start, steps, headroom, keep_ranges=False):
    """The largest reference on the grid up to 10 whose ideal commands (and, with the ranges
    kept, sensors) keep the headroom."""
    ok = start
    for r in sweep_references(start, REFERENCE_LIMIT):
        peaks = run_peaks(design, r, steps, "ideal")
        if fixed_peak(design, peaks, keep_ranges) > target_of(headroom):
            break
        ok = r
    return ok


def propose(design, start, steps, headroom=0.5, up_to=None, keep_ranges=False):
    if up_to is not None:
        return propose_for(design, start, up_to, steps, headroom, keep_ranges)
    target = target_of(headroom)
    up_to = largest_reference(design, start, steps, headroom, keep_ranges)
    proposal = propose_for(design, start, up_to, steps, headroom, keep_ranges)
    for _ in range(STEPS_BACK):
        if not (proposal.fits and fixed_peak(design, proposal.peaks, keep_ranges) > target
                and up_to - REFERENCE_STEP >= start):  # fmt: skip
            break
        up_to = m.round_half_away((up_to - REFERENCE_STEP) * 100.0) / 100.0
        proposal = propose_for(design, start, up_to, steps, headroom, keep_ranges)
    return proposal


def headroom_bits(count):
    """log2(32768 / count): None where it is not finite (a count of 0 or past every number)."""
    if count == 0.0 or not math.isfinite(count):
        return None
    return math.log2(m.FULL_SCALE / count)


def scale_figures(design, reference, steps, headroom=0.5, up_to=None, keep_ranges=False):
    """What `pend_study scale --design F --format json` says of the counts and the proposal, in
    its keys: up_to, sweep_lost, counts (channel, scenario, sweep, bound) and the proposal's
    state_scaling, sensor_range, sensor_range_before, state_scale, output_scale, scales_raised,
    counts and command_keeps_headroom."""
    variant = variant_of(design)
    proposal = propose(design, reference, steps, headroom, up_to, keep_ranges)
    if not proposal.fits:
        return {"fits": False, "why": proposal.why}
    scenario = run_peaks(design, reference, steps, variant)
    sweep = sweep_peaks(design, reference, proposal.up_to, steps, variant)
    bounds = worst_case_bounds(design)
    p, _, _ = sizes(design)

    def count(v):
        return {"count": v if math.isfinite(v) else None, "headroom_bits": headroom_bits(v)}

    names = pendesign.count_names(design)
    command = command_peak(design, proposal.peaks)
    # log2(32768 / count) below the headroom: false for a count of 0 (infinite bits) or NaN.
    short = command == math.inf or (0.0 < command and math.log2(m.FULL_SCALE / command) < headroom)
    return {
        "fits": True,
        "up_to": proposal.up_to,
        "sweep_lost": sweep.lost,
        "counts": [{"channel": name, "scenario": count(a), "sweep": count(b), "bound": count(c)}
                   for name, a, b, c in zip(names, scenario.count, sweep.count, bounds)],
        "proposal": {
            "state_scaling": proposal.state_factor,
            "sensor_range": list(proposal.design.sensor_range[:p]),
            "sensor_range_before": list(design.sensor_range[:p]),
            "state_scale": proposal.design.state_scale,
            "output_scale": proposal.design.output_scale,
            "scales_raised": proposal.scales_raised,
            "counts": [dict(channel=name, **count(v)) for name, v in zip(names,
                                                                          proposal.peaks.count)],
            "command_keeps_headroom": not short,
        },
    }  # fmt: skip
