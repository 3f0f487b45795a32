#!/usr/bin/env python3
"""The example generator's account of the cart-pole's rest offset under floored shifts
(generate.py, cart_pole_floor_offsets: each controller row's mean shortfall as a constant push,
taken through the linear loop) against the offset pend_study settle measures on the nonlinear
plant, for the committed design and for two choices of its ranges that move the offset either
way; and the design's own rounding to nearest, which must leave no such offset. The linear plant
is the one pend_study reports for the design (its linearization), not the generator's.

Usage: floor_offset_test.py GENERATOR_DIR PEND_STUDY CART_POLE_TOML. Exits 77 (skipped) without
numpy and scipy, or 1 under CI, where they must be installed.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import tomllib

# The prediction takes the shortfalls' mean; the runs dither about it.
TOLERANCE = 0.12
VARIANTS = [
    # name, sensor ranges, state ranges (None: the design's)
    ("as designed", None, None),
    ("the rates' ranges 20", None, [1.0, 2.0, 20.0, 20.0]),
    ("every range halved", [0.5, 1.0], [0.5, 1.0, 5.0, 2.5]),
]


def variant(text, sensors, states):
    if sensors is not None:
        text = re.sub(r"(?m)^range = \[1\.0, 2\.0\]$", f"range = {sensors!r}", text, count=1)
    if states is not None:
        text = re.sub(r"(?m)^state_range = .*$", f"state_range = {states!r}", text, count=1)
    return text


def settle(pend_study, path):
    out = subprocess.run([pend_study, "settle", "--design", path, "--reference", "0.2",
                          "--steps", "2000", "--format", "json"],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    generator_dir, pend_study, design_path = sys.argv[1:4]
    sys.path.insert(0, generator_dir)
    sys.dont_write_bytecode = True
    import generate

    with open(design_path) as f:
        text = f.read()
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        for name, sensors, states in VARIANTS:
            path = os.path.join(folder, "design.toml")
            with open(path, "w") as f:
                f.write(variant(text, sensors, states))
            with open(path, "rb") as f:
                doc = tomllib.load(f)
            if states is not None and doc["controller"]["state_range"] != states:
                failures.append(f"{name}: the state ranges were not replaced")
            if sensors is not None and doc["sensors"]["range"] != sensors:
                failures.append(f"{name}: the sensor ranges were not replaced")
            result = settle(pend_study, path)
            plant = result["design"]["plant"]
            predicted = sum(generate.cart_pole_floor_offsets(
                plant["A"], plant["B"], plant["C"], doc["controller"], doc["sensors"]["range"],
                doc["actuator"]["range"]))
            rows = {row["controller"]: row["judged"]["position"]["from_ideal"]
                    for row in result["rows"]}
            floor, nearest = rows["wrap/floor"], rows["wrap/nearest"]
            print(f"{name}: predicted {predicted:.5f} m, floor {floor:.5f} m, "
                  f"nearest {nearest:.5f} m")
            if not abs(floor - predicted) <= TOLERANCE * abs(predicted):
                failures.append(f"{name}: floor's offset {floor} m is not within {TOLERANCE:.0%} "
                                f"of the predicted {predicted} m")
            if not abs(nearest) <= 0.1 * abs(predicted):
                failures.append(f"{name}: nearest's offset {nearest} m is not within a tenth of "
                                f"floor's predicted {predicted} m")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
