#!/usr/bin/env python3
"""The JIT peer of pend_study map: the same map as a control engineer would write it with numba,
an @njit(parallel=True) loop over the cells in prange, scalar code on float64 and int64, timed in
the same run as pend_study map on the same cells.

The peer is exact: it runs the loop's own arithmetic (the plant's rows rounded step by step in
their order, the sensor counts, the Q15 kernel with its shifts, wraps and clamps, the ideal
controller, the judge's stop rules), and every run checks it against pend_study map's data file:
kept or lost in every cell for every controller, and the loop steps run in all (each run up to
the step it stops at). A cell that differs fails the run.

Then it prints, on one thread and on all, ns per loop step and loop steps per second of the peer
and of pend_study map, their ratio, and the goal that the map in lockstep lanes be at least 3x
the peer per core, met or missed: wall clock, never a failure. numba's compile time is left out
(a tiny map compiles it first); pend_study's process start and its step-time estimate are left
out by taking off the time of a map of 2 x 2 cells.

Usage: jit_peer.py --pend-study PEND_STUDY [--grid N] [--steps N] [--check-only]
Exits 77 (skipped) when numba is missing, unless under CI; 1 when a cell differs.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "model"))
import pendmodel as pm  # noqa: E402  (the loop's tables and constants, in one place)

# The map of bench/study_bench.cpp: its grid and steps, pend_study map's axes and controllers.
GRID = 161
STEPS = 1000
REPETITIONS = 3
CONTROLLERS = pm.MAP_VARIANTS
VARIANT_CODE = {name: code for code, name in enumerate(pm.VARIANTS)}  # pendmodel's order


def load_numba():
    """numba and numpy, or None when they are not installed."""
    try:
        import numba
        import numpy
    except ImportError:
        return None
    return numba, numpy


def build_peer(numba, np):
    """The peer's map, compiled on its first call: map_cells(angles, rates, variants, reference,
    steps) -> (kept[v, cell] as 0 or 1, the steps each cell ran, all controllers together)."""
    njit, prange = numba.njit, numba.prange
    # The tables, as numba sees them: constants of the compiled code.
    plant_a = np.array([row[:4] for row in pm.PLANT_STATE_ROWS])
    plant_b = np.array([row[4] for row in pm.PLANT_STATE_ROWS])
    plant_c = np.array([row[:4] for row in pm.PLANT_OUTPUT_ROWS])
    plant_d = np.array([row[4] for row in pm.PLANT_OUTPUT_ROWS])
    gains = np.array(pm.CONTROLLER_ROWS, dtype=np.int64)
    scales = np.array(pm.ROW_SCALES, dtype=np.int64)
    ideal_gains = np.array(pm.IDEAL_ROWS)
    sensor_range = np.array(pm.SENSOR_RANGE)
    full_scale, drive_range = pm.FULL_SCALE, pm.DRIVE_RANGE
    reference_gain = pm.REFERENCE_GAIN
    angle_weight, rate_weight = pm.UNSTABLE_ANGLE_WEIGHT, pm.UNSTABLE_RATE_WEIGHT
    growth = pm.UNSTABLE_GROWTH_PER_DRIVE
    kept_angle, kept_position = pm.KEPT_ANGLE, pm.KEPT_POSITION
    ideal = VARIANT_CODE["ideal"]
    int64_limit = float(pm.INT64_LIMIT)

    @njit
    def wrap16(n):
        return ((n + 32768) & 0xFFFF) - 32768

    @njit
    def wrap32(n):
        return ((n + 2147483648) & 0xFFFFFFFF) - 2147483648

    @njit
    def clamp(n, low, high):
        return low if n < low else (high if n > high else n)

    @njit
    def count(q, saturate):
        """A sensor's count: q truncated, then clamped to int16 (NaN 0), or its low 16 bits (0 when
        q is not finite or beyond int64)."""
        if saturate:
            if q != q:
                return 0
            if q >= 32767.0:
                return 32767
            if q <= -32768.0:
                return -32768
            return int(q)
        if not (-int64_limit <= q < int64_limit):
            return 0
        return wrap16(int(q))

    @njit
    def finish(acc, scale, saturate, nearest):
        """A row's end: shift by 15, times the scale in 32 bits, shift by 15, to int16; each shift
        floors (arithmetic) or adds 2^14 first, each narrowing wraps or clamps."""
        half = 16384 if nearest else 0
        product = ((acc + half) >> 15) * scale
        if saturate:
            return clamp((clamp(product, -2147483648, 2147483647) + half) >> 15, -32768, 32767)
        return wrap16((wrap32(product) + half) >> 15)

    @njit
    def run_cell(angle, rate, variant, reference, steps):
        """One run from the initial angle and angle rate: (kept, the steps it ran)."""
        x = np.array([angle, 0.0, rate, 0.0])  # the plant's state
        y = np.zeros(3)  # its outputs
        counts = np.zeros(7, dtype=np.int64)  # the controller's state, then the sensors'
        real = np.zeros(7)  # the same for the ideal controller
        sums = np.zeros(5, dtype=np.int64)  # the rows' results: the next state, the output
        real_sums = np.zeros(5)
        saturate = variant == 2 or variant == 3
        nearest = variant == 1 or variant == 3
        if variant == ideal:
            limit = np.inf
        else:
            limit = 2.0 * growth * (drive_range + abs(reference * reference_gain))
        tail = steps - (steps // 10 if steps >= 10 else 1)
        out_of_band = False
        for k in range(steps):
            # Controller: the output and the next state, both from the state before.
            if variant == ideal:
                for c in range(3):
                    real[4 + c] = (full_scale * y[c]) / sensor_range[c]
                for r in range(5):
                    s = 0.0
                    for c in range(7):
                        s = s + ideal_gains[r, c] * real[c]
                    real_sums[r] = s
                real[:4] = real_sums[:4]
                v = real_sums[4]
            else:
                for c in range(3):
                    counts[4 + c] = count((full_scale * y[c]) / sensor_range[c], saturate)
                for r in range(5):
                    acc = 0  # exact: every sum of the rows fits int32 (pendmodel asserts it)
                    for c in range(7):
                        acc += gains[r, c] * counts[c]
                    sums[r] = finish(acc, scales[r], saturate, nearest)
                counts[:4] = sums[:4]
                v = float(sums[4])
            u = (v * drive_range) / full_scale + reference * reference_gain
            # Plant: the outputs from the state before, then the next state.
            for r in range(3):
                s = 0.0
                for c in range(4):
                    s = plant_c[r, c] * x[c] + s
                y[r] = plant_d[r] * u + s
            x0, x1, x2, x3 = x[0], x[1], x[2], x[3]
            for r in range(4):
                x[r] = plant_b[r] * u + (
                    plant_a[r, 3] * x3 + (plant_a[r, 2] * x2 + (plant_a[r, 1] * x1 + (
                        plant_a[r, 0] * x0 + 0.0))))
            # Judge: stop once lost; the band only over the last tenth.
            if not (np.isfinite(y[0]) and np.isfinite(y[1]) and np.isfinite(y[2])):
                return False, k + 1
            if abs(angle_weight * x[0] + rate_weight * x[2]) > limit:
                return False, k + 1
            if k >= tail and (abs(y[0]) > kept_angle or abs(y[1] - reference) > kept_position):
                out_of_band = True
        return not out_of_band, steps

    @njit(parallel=True)
    def map_cells(angles, rates, variants, reference, steps):
        grid = angles.size
        cells = grid * grid
        kept = np.zeros((variants.size, cells), dtype=np.uint8)
        ran = np.zeros(cells, dtype=np.int64)
        for cell in prange(cells):
            for v in range(variants.size):
                ok, n = run_cell(angles[cell % grid], rates[cell // grid], variants[v],
                                 reference, steps)
                kept[v, cell] = 1 if ok else 0
                ran[cell] += n
        return kept, ran

    return map_cells


def peer_map(map_cells, np, grid, steps):
    """(kept[v][cell], loop steps) of the peer's map, and the seconds it took."""
    angles = np.array([pm.map_angle(grid, j) for j in range(grid)])
    rates = np.array([pm.map_rate(grid, i) for i in range(grid)])
    variants = np.array([VARIANT_CODE[v] for v in CONTROLLERS], dtype=np.int64)
    start = time.perf_counter()
    kept, ran = map_cells(angles, rates, variants, pm.REFERENCE, steps)
    seconds = time.perf_counter() - start
    return [list(row) for row in kept], int(ran.sum()), seconds


def read_map(path):
    """kept[v][cell] from pend_study map's data file: rows of x, y, then one 0 or 1 per
    controller, a row of cells after another."""
    kept = [[] for _ in CONTROLLERS]
    with open(path) as f:
        header = f.readline()
        if not header.rstrip().endswith(" ".join(CONTROLLERS)):
            raise ValueError(f"{path}: not a map of {', '.join(CONTROLLERS)}: {header}")
        for line in f:
            fields = line.split()
            if not fields:
                continue
            for v, value in enumerate(fields[2:]):
                kept[v].append(int(value))
    return kept


def pend_study_map(pend_study, work, grid, steps, threads):
    """(kept[v][cell], loop steps, seconds) of pend_study map."""
    data = os.path.join(work, f"map_{grid}_{threads}.dat")
    command = [pend_study, "map", "--grid", str(grid), "--steps", str(steps), "--threads",
               str(threads), "--controllers", ",".join(CONTROLLERS), "--output", data,
               "--format", "json", "--yes"]
    start = time.perf_counter()
    done = subprocess.run(command, check=True, capture_output=True, text=True)
    seconds = time.perf_counter() - start
    return read_map(data), json.loads(done.stdout)["loop_steps"], seconds


def differences(peer, study, grid):
    """The cells where the peer and pend_study differ, as text."""
    out = []
    for v, name in enumerate(CONTROLLERS):
        if len(study[v]) != grid * grid:
            out.append(f"{name}: pend_study's file has {len(study[v])} cells, not {grid * grid}")
            continue
        for cell in range(grid * grid):
            if peer[v][cell] != study[v][cell]:
                i, j = divmod(cell, grid)
                out.append(f"{name} at angle {pm.map_angle(grid, j):.6f} rate "
                           f"{pm.map_rate(grid, i):.6f}: peer {peer[v][cell]}, pend_study "
                           f"{study[v][cell]}")
    return out


def check(peer, peer_steps, study, study_steps, grid, what):
    """True when the peer equals pend_study's map; prints the differences otherwise."""
    wrong = differences(peer, study, grid)
    if peer_steps != study_steps:
        wrong.append(f"loop steps: peer {peer_steps}, pend_study {study_steps}")
    for line in wrong[:20]:
        print(f"JIT peer differs from pend_study map ({what}): {line}")
    if len(wrong) > 20:
        print(f"... and {len(wrong) - 20} more")
    return not wrong


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pend-study", required=True, help="the pend_study program")
    parser.add_argument("--grid", type=int, default=GRID, help=f"cells per side ({GRID})")
    parser.add_argument("--steps", type=int, default=STEPS, help=f"steps per run ({STEPS})")
    parser.add_argument("--check-only", action="store_true",
                        help="only the exactness check, all threads, no timing")
    args = parser.parse_args()
    if args.grid < 2 or args.steps < 1:
        parser.error("--grid at least 2, --steps at least 1")
    loaded = load_numba()
    if loaded is None:
        print(f"JIT peer: python3-numba not installed (for {sys.executable}), skipped")
        return 1 if os.environ.get("CI") else 77
    numba, np = loaded
    map_cells = build_peer(numba, np)
    all_threads = numba.config.NUMBA_NUM_THREADS
    peer_map(map_cells, np, 2, 2)  # compiles it
    with tempfile.TemporaryDirectory() as work:
        cells = f"{args.grid} x {args.grid} cells, {len(CONTROLLERS)} controllers " \
                f"({', '.join(CONTROLLERS)}), {args.steps} steps each"
        peer, peer_steps, _ = peer_map(map_cells, np, args.grid, args.steps)
        study, study_steps, _ = pend_study_map(args.pend_study, work, args.grid, args.steps,
                                               all_threads)
        if not check(peer, peer_steps, study, study_steps, args.grid, "all threads"):
            return 1
        kept = ", ".join(f"{name} {sum(k)}" for name, k in zip(CONTROLLERS, peer))
        print(f"JIT peer equals pend_study map: {cells}; kept cells {kept}; "
              f"{peer_steps} loop steps")
        if args.check_only:
            return 0
        rows = []
        for threads in (1, all_threads):
            numba.set_num_threads(threads)
            peer_best = study_best = base_best = float("inf")
            for _ in range(REPETITIONS):
                peer, peer_steps, seconds = peer_map(map_cells, np, args.grid, args.steps)
                peer_best = min(peer_best, seconds)
                study, study_steps, seconds = pend_study_map(args.pend_study, work, args.grid,
                                                             args.steps, threads)
                study_best = min(study_best, seconds)
                base_best = min(base_best, pend_study_map(args.pend_study, work, 2, args.steps,
                                                          threads)[2])
                if not check(peer, peer_steps, study, study_steps, args.grid,
                             f"{threads} threads"):
                    return 1
            rows.append((threads, peer_best / peer_steps, (study_best - base_best) / peer_steps,
                         base_best))
    print(f"\nmap of {cells}, {peer_steps} loop steps; numba {numba.__version__}, best of "
          f"{REPETITIONS}")
    print(f"{'':18} {'ns per step':>12} {'steps per second':>17} {'peer / pend_study':>18}")
    for threads, peer_step, study_step, base in rows:
        label = f"{threads} thread{'' if threads == 1 else 's'}"
        print(f"JIT peer  {label:<8} {peer_step * 1e9:12.2f} {1.0 / peer_step:17.3g}")
        print(f"pend_study {label:<7} {study_step * 1e9:12.2f} {1.0 / study_step:17.3g} "
              f"{peer_step / study_step:17.2f}x  (less {base * 1e3:.1f} ms: start and estimate)")
    ratio = rows[0][1] / rows[0][2]
    print("\nwall clock, not a gate:")
    print(f"lockstep map per loop step on one core {rows[0][2] * 1e9:.2f} ns, JIT peer "
          f"{rows[0][1] * 1e9:.2f} ns: {ratio:.2f}x  (goal lockstep map at least 3x the JIT peer "
          f"per core)  {'met' if ratio >= 3.0 else 'missed'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
