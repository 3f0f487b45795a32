#!/usr/bin/env python3
"""The JIT peer of pend_study map: the same map as a control engineer would write it with numba,
an @njit(parallel=True) loop over the cells in prange, scalar code on float64 and int64, timed in
the same run as pend_study map on the same cells.

The peer is exact: it runs the loop's own arithmetic (the plant's rows rounded step by step in
their order, the sensor counts, the Q15 kernel with its shifts, wraps and clamps, the ideal
controller, the judge's stop rules). Every run checks it, first on a small map against the
independent model (reference/model: each run's verdict, stop step and the plant's final state, bit
for bit), then against pend_study map's data file on the map it times: kept or lost in every
cell for every controller, and the loop steps run in all (each run up to the step it stops at).
A difference fails the run.

Then it prints, on one thread and on all, ns per loop step and loop steps per second of the peer
and of pend_study map, their ratio, and the goal that the map in lockstep lanes be at least 3x
the peer per core, met or missed: wall clock, never a failure. numba's compile time is left out
(a tiny map compiles it first); pend_study's process start, its step-time estimate and the
writing of its data file are left out by taking off the time (and the loop steps) of the same map
of one step a run.

Usage: jit_peer.py --pend-study PEND_STUDY [--grid N] [--steps N] [--check-only]
Exits 77 (skipped) when numba is missing, unless under CI; 1 when the peer differs.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "model"))
import pendmodel as pm  # noqa: E402  (the loop's tables and constants, in one place)

# The map of bench/study_bench.cpp: its grid and steps, pend_study map's axes and controllers.
GRID = 161
STEPS = 1000
REPETITIONS = 3
# The map whose every run is checked against the independent model, bit for bit: small, since the
# model takes microseconds a step; 100 steps, so that the band at the end decides some cells.
MODEL_GRID = 9
MODEL_STEPS = 100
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
    steps) -> (kept[v, cell] as 0 or 1, the steps each run ran, each run's final plant state)."""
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
    wrap_nearest = VARIANT_CODE["wrap/nearest"]
    saturate_floor = VARIANT_CODE["saturate/floor"]
    saturate_nearest = VARIANT_CODE["saturate/nearest"]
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
    def plant_row(m, d, r, x0, x1, x2, x3, u):
        """Row r of the plant: s = m[r, j] * x_j + s for j = 0..3 from 0.0, then d[r] * u + s."""
        return d[r] * u + (m[r, 3] * x3 + (m[r, 2] * x2 + (m[r, 1] * x1 + (m[r, 0] * x0 + 0.0))))

    @njit
    def q15_row(r, c0, c1, c2, c3, c4, c5, c6):
        """Row r's sum of the Q15 products: exact in int64, and every sum of the rows fits int32
        (pendmodel asserts it), so it is the int32 sum."""
        g = gains
        return (g[r, 0] * c0 + g[r, 1] * c1 + g[r, 2] * c2 + g[r, 3] * c3 + g[r, 4] * c4
                + g[r, 5] * c5 + g[r, 6] * c6)

    @njit
    def ideal_row(r, v0, v1, v2, v3, v4, v5, v6):
        """Row r on real gains: s = s + g * v over the state, then the sensors, from 0.0."""
        g = ideal_gains
        return ((((((0.0 + g[r, 0] * v0) + g[r, 1] * v1) + g[r, 2] * v2) + g[r, 3] * v3)
                 + g[r, 4] * v4) + g[r, 5] * v5) + g[r, 6] * v6

    @njit
    def run_cell(angle, rate, variant, reference, steps):
        """One run from the initial angle and angle rate: (kept, the steps it ran, the plant's
        state after its last step)."""
        x0, x1, x2, x3 = angle, 0.0, rate, 0.0  # the plant's state
        y0, y1, y2 = 0.0, 0.0, 0.0  # its outputs
        c0, c1, c2, c3 = 0, 0, 0, 0  # the Q15 controller's state
        r0, r1, r2, r3 = 0.0, 0.0, 0.0, 0.0  # the ideal controller's
        saturate = variant == saturate_floor or variant == saturate_nearest
        nearest = variant == wrap_nearest or variant == saturate_nearest
        if variant == ideal:
            limit = np.inf
        else:
            limit = 2.0 * growth * (drive_range + abs(reference * reference_gain))
        tail = steps - (steps // 10 if steps >= 10 else 1)
        out_of_band = False
        for k in range(steps):
            q0 = (full_scale * y0) / sensor_range[0]
            q1 = (full_scale * y1) / sensor_range[1]
            q2 = (full_scale * y2) / sensor_range[2]
            # Controller: the output and the next state, both from the state before.
            if variant == ideal:
                v = ideal_row(4, r0, r1, r2, r3, q0, q1, q2)
                r0, r1, r2, r3 = (ideal_row(0, r0, r1, r2, r3, q0, q1, q2),
                                  ideal_row(1, r0, r1, r2, r3, q0, q1, q2),
                                  ideal_row(2, r0, r1, r2, r3, q0, q1, q2),
                                  ideal_row(3, r0, r1, r2, r3, q0, q1, q2))
            else:
                u0, u1, u2 = count(q0, saturate), count(q1, saturate), count(q2, saturate)
                out = finish(q15_row(4, c0, c1, c2, c3, u0, u1, u2), scales[4], saturate, nearest)
                c0, c1, c2, c3 = (
                    finish(q15_row(0, c0, c1, c2, c3, u0, u1, u2), scales[0], saturate, nearest),
                    finish(q15_row(1, c0, c1, c2, c3, u0, u1, u2), scales[1], saturate, nearest),
                    finish(q15_row(2, c0, c1, c2, c3, u0, u1, u2), scales[2], saturate, nearest),
                    finish(q15_row(3, c0, c1, c2, c3, u0, u1, u2), scales[3], saturate, nearest))
                v = float(out)
            u = (v * drive_range) / full_scale + reference * reference_gain
            # Plant: the outputs from the state before, then the next state.
            y0 = plant_row(plant_c, plant_d, 0, x0, x1, x2, x3, u)
            y1 = plant_row(plant_c, plant_d, 1, x0, x1, x2, x3, u)
            y2 = plant_row(plant_c, plant_d, 2, x0, x1, x2, x3, u)
            x0, x1, x2, x3 = (plant_row(plant_a, plant_b, 0, x0, x1, x2, x3, u),
                              plant_row(plant_a, plant_b, 1, x0, x1, x2, x3, u),
                              plant_row(plant_a, plant_b, 2, x0, x1, x2, x3, u),
                              plant_row(plant_a, plant_b, 3, x0, x1, x2, x3, u))
            # Judge: stop once lost; the band only over the last tenth.
            if not (np.isfinite(y0) and np.isfinite(y1) and np.isfinite(y2)):
                return False, k + 1, x0, x1, x2, x3
            if abs(angle_weight * x0 + rate_weight * x2) > limit:
                return False, k + 1, x0, x1, x2, x3
            if k >= tail and (abs(y0) > kept_angle or abs(y1 - reference) > kept_position):
                out_of_band = True
        return not out_of_band, steps, x0, x1, x2, x3

    @njit(parallel=True)
    def map_cells(angles, rates, variants, reference, steps):
        grid = angles.size
        cells = grid * grid
        kept = np.zeros((variants.size, cells), dtype=np.uint8)
        ran = np.zeros((variants.size, cells), dtype=np.int64)
        final = np.zeros((variants.size, cells, 4))
        for cell in prange(cells):
            for v in range(variants.size):
                ok, n, x0, x1, x2, x3 = run_cell(angles[cell % grid], rates[cell // grid],
                                                 variants[v], reference, steps)
                kept[v, cell] = 1 if ok else 0
                ran[v, cell] = n
                final[v, cell, 0], final[v, cell, 1] = x0, x1
                final[v, cell, 2], final[v, cell, 3] = x2, x3
        return kept, ran, final

    return map_cells


def peer_map(map_cells, np, grid, steps, controllers=CONTROLLERS):
    """The peer's map: (kept[v][cell], the steps of each run, each run's final plant state), and
    the seconds it took."""
    angles = np.array([pm.map_angle(grid, j) for j in range(grid)])
    rates = np.array([pm.map_rate(grid, i) for i in range(grid)])
    variants = np.array([VARIANT_CODE[v] for v in controllers], dtype=np.int64)
    start = time.perf_counter()
    kept, ran, final = map_cells(angles, rates, variants, pm.REFERENCE, steps)
    seconds = time.perf_counter() - start
    return ([list(row) for row in kept], ran, final), seconds


def bits(state):
    return " ".join(f"{pm.bits_of(float(x)):016x}" for x in state)


def check_model(map_cells, np, grid, steps):
    """True when every run of the peer's map, with every controller, ends as the independent
    model's (reference/model): kept or lost, at the same step, with the plant's state bit for bit."""
    (kept, ran, final), _ = peer_map(map_cells, np, grid, steps, pm.VARIANTS)
    wrong = 0
    for i in range(grid):
        for j in range(grid):
            cell = i * grid + j
            initial = (pm.map_angle(grid, j), 0.0, pm.map_rate(grid, i), 0.0)
            for v, name in enumerate(pm.VARIANTS):
                seen = {}
                verdict = pm.simulate(pm.Scenario(initial=initial, steps=steps, variant=name),
                                      True, lambda k, loop: seen.update(k=k, x=loop.plant.state))
                model = (int(verdict.kept), seen["k"] + 1, bits(seen["x"]))
                peer = (kept[v][cell], int(ran[v, cell]), bits(final[v, cell]))
                if peer != model:
                    wrong += 1
                    if wrong <= 10:
                        print(f"JIT peer differs from the model: {name} at angle {initial[0]:.6f}"
                              f" rate {initial[2]:.6f}: kept, steps, state bits {peer} against "
                              f"{model}")
    return wrong == 0


def read_map(path):
    """kept[v][cell] from pend_study map's data file: a header of column names (x, y, then each
    controller's), then rows of x, y and one 0 or 1 per controller, a row of cells after
    another."""
    kept = [[] for _ in CONTROLLERS]
    with open(path) as f:
        header = f.readline()
        if header.split()[2:] != [c.replace("/", "_") for c in CONTROLLERS]:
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


def compiled_peer(numba, np):
    """build_peer's map, compiled on a tiny map."""
    map_cells = build_peer(numba, np)
    peer_map(map_cells, np, 2, 2)
    return map_cells


def main(argv=None, compiled=None):
    """The command line argv (sys.argv's by default). `compiled`: the peer of compiled_peer, for
    a caller that checks several programs and compiles it once."""
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pend-study", required=True, help="the pend_study program")
    parser.add_argument("--grid", type=int, default=GRID, help=f"cells per side ({GRID})")
    parser.add_argument("--steps", type=int, default=STEPS, help=f"steps per run ({STEPS})")
    parser.add_argument("--check-only", action="store_true",
                        help="only the exactness check, all threads, no timing")
    args = parser.parse_args(argv)
    if args.grid < 2 or args.steps < 1:
        parser.error("--grid at least 2, --steps at least 1")
    loaded = load_numba()
    if loaded is None:
        if os.environ.get("CI"):
            print(f"JIT peer: python3-numba not installed ({sys.executable} has no numba), needed "
                  "under CI")
            return 1
        print(f"JIT peer: python3-numba not installed, skipped ({sys.executable} has no numba)")
        return 77
    numba, np = loaded
    map_cells = compiled if compiled is not None else compiled_peer(numba, np)
    all_threads = numba.config.NUMBA_NUM_THREADS
    if not check_model(map_cells, np, MODEL_GRID, MODEL_STEPS):
        return 1
    print(f"JIT peer equals the model: {MODEL_GRID} x {MODEL_GRID} cells of {MODEL_STEPS} steps, "
          f"{len(pm.VARIANTS)} controllers, every run's verdict, steps and plant state bits")
    cells = f"{args.grid} x {args.grid} cells, {len(CONTROLLERS)} controllers " \
            f"({', '.join(CONTROLLERS)}), {args.steps} steps each"
    with tempfile.TemporaryDirectory() as work:

        def both(threads):
            """The peer's and pend_study's map on threads threads, checked against each other:
            (loop steps, the peer's seconds, pend_study's seconds)."""
            numba.set_num_threads(threads)
            (kept, ran, _), peer_seconds = peer_map(map_cells, np, args.grid, args.steps)
            study, study_steps, study_seconds = pend_study_map(args.pend_study, work, args.grid,
                                                               args.steps, threads)
            steps = int(ran.sum())
            if not check(kept, steps, study, study_steps, args.grid, f"{threads} threads"):
                raise SystemExit(1)
            return steps, peer_seconds, study_seconds

        steps = both(all_threads)[0]
        print(f"JIT peer equals pend_study map: {cells}; {steps} loop steps")
        if args.check_only:
            return 0
        rows = []
        for threads in (1, all_threads):
            runs = [both(threads) for _ in range(REPETITIONS)]
            # pend_study's own costs beside the stepping, from the same map of one step a run.
            bases = [pend_study_map(args.pend_study, work, args.grid, 1, threads)
                     for _ in range(REPETITIONS)]
            peer, study = (min(r[n] for r in runs) for n in (1, 2))
            base = min(b[2] for b in bases)
            rows.append((threads, peer / steps, (study - base) / (steps - bases[0][1]), base))
    print(f"\nmap of {cells}, {steps} loop steps; numba {numba.__version__}; best of "
          f"{REPETITIONS}; pend_study less its map of one step a run (process start, step "
          f"estimate, data file)")
    print(f"{'':22} {'ns per step':>11} {'steps per second':>17} {'peer / pend_study':>18}")
    for threads, peer_step, study_step, base in rows:
        label = f"{threads} thread{'' if threads == 1 else 's'}"
        print(f"{'JIT peer, ' + label:22} {peer_step * 1e9:11.2f} {1.0 / peer_step:17.3g}")
        print(f"{'pend_study, ' + label:22} {study_step * 1e9:11.2f} {1.0 / study_step:17.3g} "
              f"{peer_step / study_step:17.2f}x  (less {base * 1e3:.1f} ms)")
    ratio = rows[0][1] / rows[0][2]
    print("\nwall clock, not a gate:")
    print(f"lockstep map per loop step on one core {rows[0][2] * 1e9:.2f} ns, JIT peer "
          f"{rows[0][1] * 1e9:.2f} ns: {ratio:.2f}x  (goal lockstep map at least 3x the JIT peer "
          f"per core)  {'met' if ratio >= 3.0 else 'missed'}")
    return 0

if __name__ == "__main__":
    sys.exit(main())
