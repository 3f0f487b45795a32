"""Everything the programs write, as text: the history lines, the tables of pend_ideal and of
pend_study's run, settle, margin and map, and their data files. One place, so that a change of a
table's form is one change here.

Python's % formatting follows C's printf for d, s, f, e and g, digit for digit (both print the
exact binary value, rounded half to even). The one difference is NaN: C prints the sign bit
("-nan"), Python never does; cformat handles it.
"""

import math
import re

import pendmodel as m

_CONVERSION = re.compile(r"%([-+ #0]*)(\d*)(?:\.(\d+))?(?:hh|h|ll|l|L|j|z|t)?([diouxXeEfFgGs%])")


def cformat(fmt, *args):
    """printf(fmt, *args) as glibc prints it."""
    out = []
    pos = 0
    values = iter(args)
    for conv in _CONVERSION.finditer(fmt):
        out.append(fmt[pos : conv.start()])
        pos = conv.end()
        flags, width, precision, kind = conv.groups()
        if kind == "%":
            out.append("%")
            continue
        value = next(values)
        if kind in "eEfFgG" and value != value:
            text = ("-" if math.copysign(1.0, value) < 0 else "") + (
                "NAN" if kind.isupper() else "nan"
            )
            out.append(("%" + flags.replace("0", "").replace("#", "") + width + "s") % text)
            continue
        conversion = "%" + flags + width + ("." + precision if precision is not None else "") + kind
        out.append(conversion % value)
    out.append(fmt[pos:])
    return "".join(out)


def fixed_or_g(v, width, decimals):
    """A table's number: "%.*f" when at most `width` characters, else the %#g form with the most
    digits that fit (a bare point dropped); "not finite" for inf and NaN."""
    if not math.isfinite(v):
        return "not finite"
    fixed = cformat("%." + str(decimals) + "f", v)
    if len(fixed) <= width:
        return fixed
    for precision in range(17, 1, -1):
        g = cformat("%#." + str(precision) + "g", v)
        g = g[:-1] if g.endswith(".") else g
        if len(g) <= width:
            return g
    return cformat("%.1g", v)


# --- History files -------------------------------------------------------------------------------


def history_text(samples):
    """The form of pend.txt: each value of a sample "%lf", one space between them, and CR LF
    (the time and the three outputs: "%lf %lf %lf %lf\r\n")."""
    return "".join(" ".join(cformat("%lf", v) for v in s) + "\r\n" for s in samples)


# --- pend_ideal's report -------------------------------------------------------------------------


def ideal_report_text(report):
    difference, counts = report
    text = cformat("fixed-point run against the ideal run, %d samples\n\n", m.PROGRAM_STEPS)
    text += cformat("%-16s %22s %10s\n", "output", "largest |difference|", "at time")
    for name, (magnitude, time) in zip(("angle", "position", "drive"), difference):
        text += cformat("%-16s %22.6f %10.6f\n", name, magnitude, time)
    text += cformat(
        "\ncounts of the fixed-point run before narrowing to int16, full scale %.0f\n\n",
        m.FULL_SCALE,
    )
    return text + count_table_text("wrap/floor", counts)


# --- pend_study ----------------------------------------------------------------------------------

OUTPUT_NAMES = ("angle", "position", "drive")

# Under each study table's heading: the units (assumed) and the linear model's limit.
UNITS = (
    "units (assumed; the model states none): angle rad, position m, rates per second, drive its "
    "own\nthe plant is linear: beyond about 0.3 rad of angle it describes no real pendulum\n"
)


def scenario_text(s):
    return cformat(
        "reference %g, initial angle %g, position %g, angle rate %g, velocity %g, %d steps\n",
        s.reference, *s.initial, s.steps,
    )  # fmt: skip


def verdict_text(v):
    if v.kept:
        text = "kept"
    elif v.step >= 0:
        text = cformat(
            "lost at step %d (time %.2f): %s", v.step, m.time_of(v.step), m.LOST_BY_TEXT[v.by]
        )
    else:
        text = "lost: " + m.LOST_BY_TEXT[v.by]
    if v.not_finite_from >= 0 and v.by != "not_finite":
        text += cformat(
            "; outputs not finite from step %d (time %.2f)",
            v.not_finite_from, m.time_of(v.not_finite_from),
        )  # fmt: skip
    return text


def overflow_word(variant):
    if variant == "ideal":
        return "beyond"
    return "clamps" if variant.startswith("saturate") else "wraps"


def run_text(s, summary):
    steps = s.steps
    text = "run of " + s.variant + ": " + scenario_text(s) + verdict_text(summary.verdict)
    text += "\n" + UNITS
    text += cformat("\ntail band, last %d steps\n", steps - m.tail_start(steps))
    for name, band in zip(OUTPUT_NAMES, summary.tail):
        if band.finite:
            text += cformat(
                "%-10s %14s .. %s\n", name, fixed_or_g(band.min, 14, 6), fixed_or_g(band.max, 14, 6)
            )
        else:
            text += cformat("%-10s %14s\n", name, "not finite")
    text += cformat("\ncounts before narrowing to int16, full scale %.0f\n\n", m.FULL_SCALE)
    return text + count_table_text(s.variant, summary.count)


def count_table_text(variant, counts):
    """The count log's table: one row per count, as the report and `run` print it."""
    text = ""
    text += cformat(
        "%-16s %15s %14s %14s %8s %8s\n",
        "count", "largest |count|", "of full scale", "headroom", overflow_word(variant),
        "first at",
    )  # fmt: skip
    for name, use in zip(m.COUNT_NAMES, counts):
        if not math.isfinite(use.largest):
            text += cformat("%-16s %15s %14s %14s %8lld", name, "not finite", "-", "-", use.beyond)
            text += cformat(" %8d\n", use.first) if use.first >= 0 else cformat(" %8s\n", "-")
            continue
        if use.largest == 0.0:
            text += cformat("%-16s %15.0f %13.2f%% %14s %8lld", name, 0.0, 0.0, "-", use.beyond)
            text += cformat(" %8d\n", use.first) if use.first >= 0 else cformat(" %8s\n", "-")
            continue
        # Past 1e12 counts, four digits.
        huge = not use.largest < 1e12
        fmt = "%-16s %15.4g %13.4g%% %9.2f bits %8lld" if huge else (
            "%-16s %15.0f %13.2f%% %9.2f bits %8lld"
        )
        text += cformat(
            fmt,
            name,
            use.largest,
            100.0 * use.largest / m.FULL_SCALE,
            m.log2(m.divide(m.FULL_SCALE, use.largest)),
            use.beyond,
        )
        text += cformat(" %8d\n", use.first) if use.first >= 0 else cformat(" %8s\n", "-")
    return text


def settle_text(base, rows):
    text = "settle: " + scenario_text(base)
    text += cformat(
        "bands over the last %d steps; offset: mean position less the ideal loop's\n",
        base.steps - m.tail_start(base.steps),
    )
    text += UNITS + "\n"
    text += cformat(
        "%-16s %-8s %-21s %-21s %-21s %10s %9s %s\n",
        "controller", "settled", "angle band", "position band", "drive band", "offset", "dither",
        "limit cycle",
    )  # fmt: skip
    ideal_mean = 0.0
    for r in rows:
        if r.variant == "ideal":
            ideal_mean = r.mean_position
    for r in rows:
        settled = "yes" if r.settled else ("no" if r.verdict.kept else "lost")
        text += cformat("%-16s %-8s", r.variant, settled)
        for b in r.tail:
            if b.finite:
                text += cformat(" %10s..%-9s", fixed_or_g(b.min, 12, 6), fixed_or_g(b.max, 12, 6))
            else:
                text += cformat(" %10s%11s", "not finite", "")
        text += cformat(" %10s", fixed_or_g(r.mean_position - ideal_mean, 12, 6))
        if r.dither_period > 0.0:
            text += cformat(" %7.2f s", r.dither_period)
        else:
            text += cformat(" %9s", "-")
        if r.cycle_period > 0:
            text += cformat(
                " period %lld steps (%.2f s) from step %lld\n",
                r.cycle_period, m.time_of(r.cycle_period), r.cycle_start,
            )  # fmt: skip
        else:
            text += " none\n"
    return text


def column_name(name):
    """A name as a data file's column: spaces and slashes as underscores."""
    return name.replace(" ", "_").replace("/", "_")


def settle_tails_text(base, rows):
    tail = m.tail_start(base.steps)
    text = " ".join(["time"] + [column_name(v) + "_" + output for v in m.VARIANTS
                                for output in OUTPUT_NAMES]) + "\n"
    for k in range(base.steps - tail):
        text += cformat("%.2f", m.time_of(tail + k))
        for r in rows:
            text += cformat(" %.9g %.9g %.9g", *r.tail_outputs[k])
        text += "\n"
    return text


def _margin_cell(r, limit):
    if r.lost_at_start or r.beyond:
        word = cformat("beyond %g", limit) if r.beyond else "none"
        return cformat("  %9s %-14s %-8s", word, "-", "-")
    wrap = "none"
    if r.first_wrap >= 0:
        wrap = cformat("%d %s", r.first_wrap, m.COUNT_NAMES[r.first_wrap_channel])
    lost = cformat("%d", r.lost_step) if r.lost_step >= 0 else "at end"
    return cformat("  %9s %-14s %-8s", fixed_or_g(r.value, 12, 4), wrap, lost)


def margin_text(base, rows):
    text = "margin: " + scenario_text(base)
    down = [(v, what, r) for v, ref, ang in rows for what, r in (("reference", ref), ("angle", ang))
            if r.searched_down]  # fmt: skip
    if base.reference == m.REFERENCE and base.initial[0] == 0.0 and not down:
        text += (
            "largest value still kept, to 1e-4 (stepping up by 0.01 from the program's value, "
            "then bisecting);\nin the run 1e-4 above it: the step and channel of the first "
            "count (a sensor's or the controller's)\nbeyond int16, and the step the loop was "
            "lost at\n"
        )
    else:
        text += (
            "largest value still kept, to 1e-4 (stepping by 0.01 from the given value, up where "
            "it is kept\nand down where it is lost, then bisecting); in the run 1e-4 above it: "
            "the step and channel\nof the first count (a sensor's or the controller's) beyond "
            "int16, and the step the loop was lost at\n"
        )
    text += UNITS + "\n"
    text += cformat(
        "%-16s  %9s %-14s %-8s  %9s %-14s %-8s\n",
        "controller", "reference", "first wrap", "lost at", "angle", "first wrap", "lost at",
    )  # fmt: skip
    for variant, reference, angle in rows:
        text += cformat("%-16s", variant)
        text += _margin_cell(reference, m.REFERENCE_LIMIT)
        text += _margin_cell(angle, m.ANGLE_LIMIT) + "\n"
    if down:
        text += "\nsearched down, the given value being lost:\n"
        for variant, what, r in down:
            limit = m.REFERENCE_LIMIT if what == "reference" else m.ANGLE_LIMIT
            text += "  " + variant + " " + what
            text += cformat(": none kept down to %g", -limit) if r.lost_at_start else ""
            text += "\n"
    return text


def margin_sweep_text(sweep):
    text = " ".join(["reference"] + [column_name(v) + "_peak_angle_count" for v in m.VARIANTS])
    text += "\n"
    for reference, peaks in sweep:
        text += cformat("%.3f", reference) + "".join(cformat(" %.0f", p) for p in peaks) + "\n"
    return text


def map_file_text(grid, kept):
    # A header of column names: the axes, then each controller's kept (1) or lost (0).
    text = "angle angle_rate "
    text += " ".join(v.replace("/", "_") for v in m.MAP_VARIANTS) + "\n"
    for i in range(grid):
        for j in range(grid):
            text += cformat("%.6f %.6f", m.map_angle(grid, j), m.map_rate(grid, i))
            text += "".join(cformat(" %d", cells[i][j]) for cells in kept) + "\n"
        text += "\n"
    return text


def map_text(reference, steps, grid, kept):
    text = cformat(
        "map: reference %g, %d x %d initial states, angle %g..%g, angle rate %g..%g, "
        "%d steps each\n",
        reference, grid, grid, *m.MAP_ANGLE, *m.MAP_RATE, steps,
    )  # fmt: skip
    text += UNITS + "\n"
    text += cformat("%-16s %8s\n", "controller", "kept")
    for variant, cells in zip(m.MAP_VARIANTS, kept):
        text += cformat("%-16s %7.2f%%\n", variant, 100.0 * m.kept_fraction(cells))
    return text
