"""The JSON results of pend_study's run, settle, margin and map for the program's own loop, as
Python values (what json.load gives for them), built from the model's runs alone: docs/json.md's
schema, with null wherever a number is not finite."""

import math

import pendmodel as m
import pendtext as text


def number(v):
    """A JSON number: null for an infinity or a NaN."""
    return v if math.isfinite(v) else None


def program_arithmetic(variant):
    """The program's tables and conversions, and `variant`'s overflow and rounding (None: every
    controller in turn, each row naming its own)."""
    arithmetic = {
        "word_length": 16,
        "state_scale": m.STATE_SCALE,
        "output_scale": m.OUTPUT_SCALE,
        "sensor_range": list(m.SENSOR_RANGE),
    }
    arithmetic.update(controller_arithmetic(variant))
    return arithmetic


def controller_arithmetic(variant):
    if variant is None or variant == "ideal":
        return {"overflow": None, "rounding": None}
    overflow, rounding = variant.split("/")
    return {"overflow": overflow, "rounding": rounding}


def controller(variant):
    return {"controller": variant, **controller_arithmetic(variant)}


def head(command, variant):
    return {
        "command": command,
        "design": None,
        "arithmetic": program_arithmetic(variant),
    }


def scenario(s):
    angle, position, rate, velocity = s.initial
    return {
        "reference": s.reference,
        "initial": {"angle": angle, "position": position, "angle_rate": rate,
                    "velocity": velocity},
        "steps": s.steps,
    }


def verdict(v, step_size=m.STEP_SIZE):
    return {
        "kept": v.kept,
        "lost_by": None if v.kept else v.by,
        "step": v.step if v.step >= 0 else None,
        "time": m.time_of(v.step, step_size) if v.step >= 0 else None,
        "not_finite_from": v.not_finite_from if v.not_finite_from >= 0 else None,
    }


def band(b):
    return {"min": number(b.min), "max": number(b.max), "finite": b.finite}


def counts(variant, uses, names=m.COUNT_NAMES):
    channels = []
    for name, use in zip(names, uses, strict=True):
        channels.append({
            "channel": name,
            "largest": number(use.largest),
            "share_percent": number(100.0 * use.largest / m.FULL_SCALE),
            "headroom_bits": number(m.log2(m.divide(m.FULL_SCALE, use.largest))),
            "beyond_int16": use.beyond,
            "first_beyond": use.first if use.first >= 0 else None,
        })
    return {"full_scale": m.FULL_SCALE, "beyond_int16_means": text.overflow_word(variant),
            "channels": channels}


def run_json(s, summary):
    doc = head("run", s.variant)
    doc["controller"] = s.variant
    doc["scenario"] = scenario(s)
    doc["verdict"] = verdict(summary.verdict)
    doc["tail"] = {"steps": s.steps - m.tail_start(s.steps)}
    for name, b in zip(text.OUTPUT_NAMES, summary.tail):
        doc["tail"][name] = band(b)
    doc["counts"] = counts(s.variant, summary.count)
    return doc


def settle_json(base, rows):
    ideal_mean = [r.mean_position for r in rows if r.variant == "ideal"][0]
    doc = head("settle", None)
    doc["scenario"] = scenario(base)
    doc["tail_steps"] = base.steps - m.tail_start(base.steps)
    doc["settled_band"] = m.SETTLED_BAND
    doc["rows"] = []
    for r in rows:
        doc["rows"].append({
            **controller(r.variant),
            "verdict": verdict(r.verdict),
            "settled": r.settled,
            "bands": {name: band(b) for name, b in zip(text.OUTPUT_NAMES, r.tail)},
            "mean_position": number(r.mean_position),
            "offset": number(r.mean_position - ideal_mean),
            "dither_period": r.dither_period if r.dither_period > 0.0 else None,
            "limit_cycle": None if r.cycle_period <= 0 else {
                "period": r.cycle_period,
                "period_time": m.time_of(r.cycle_period),
                "start": r.cycle_start,
            },
        })
    return doc


def margin_search(r, given, limit, names=m.COUNT_NAMES, state=None):
    """One search; `names` name the count channels, `state` (when not None) the plant state
    whose initial value was searched, written first."""
    edge = not r.beyond and not r.lost_at_start
    doc = {} if state is None else {"state": state}
    doc |= {
        "from": max(-limit, min(limit, given)),
        "direction": "down" if r.searched_down else "up",
        "outcome": "beyond" if r.beyond else ("none" if r.lost_at_start else "edge"),
        "limit": -limit if r.searched_down else limit,
        "kept": r.value if edge or r.beyond else None,
        "lost": None, "first_beyond_int16": None, "lost_by": None, "lost_step": None,
    }
    if edge:
        doc["lost"] = r.lost
        if r.first_wrap >= 0:
            doc["first_beyond_int16"] = {"step": r.first_wrap,
                                         "channel": names[r.first_wrap_channel]}
        doc["lost_by"] = r.lost_by
        doc["lost_step"] = r.lost_step if r.lost_step >= 0 else None
    return doc


def margin_json(base, rows):
    doc = head("margin", None)
    doc["scenario"] = scenario(base)
    doc["resolution"] = 1e-4
    doc["stride"] = 0.01
    doc["rows"] = []
    for variant, reference, angle in rows:
        doc["rows"].append({
            **controller(variant),
            "reference": margin_search(reference, base.reference, m.REFERENCE_LIMIT),
            "angle": margin_search(angle, base.initial[0], m.ANGLE_LIMIT),
        })
    return doc


def map_steps(base, grid):
    """The loop steps the map runs in all: each cell's run stops once it is lost."""
    total = 0
    for i in range(grid):
        for j in range(grid):
            initial = (m.map_angle(grid, j), 0.0, m.map_rate(grid, i), 0.0)
            for variant in m.MAP_VARIANTS:
                s = m.Scenario(base.reference, initial, base.steps, variant)
                v = m.judge(s)
                total += v.step + 1 if v.step >= 0 else s.steps
    return total


def map_json(base, grid, kept, loop_steps):
    doc = head("map", None)
    doc["scenario"] = scenario(base)
    doc["grid"] = grid
    doc["x"] = {"axis": "angle", "from": m.MAP_ANGLE[0], "to": m.MAP_ANGLE[1]}
    doc["y"] = {"axis": "rate", "from": m.MAP_RATE[0], "to": m.MAP_RATE[1]}
    doc["cells"] = grid * grid
    doc["rows"] = []
    for variant, cells in zip(m.MAP_VARIANTS, kept):
        doc["rows"].append({
            **controller(variant),
            "kept_cells": sum(c for row in cells for c in row),
            "kept_percent": 100.0 * m.kept_fraction(cells),
        })
    doc["loop_steps"] = loop_steps
    return doc
