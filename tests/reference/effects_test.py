#!/usr/bin/env python3
"""Runs with effects (sensor noise, a coarser ADC, a late actuator, a disturbance) of the
program against the independent model (reference/model: pendeffects, pendnoise, pendtrig), bit
for bit: the history file byte for byte, and the JSON's verdict, tail, counts and effects equal.

The designs are made here from designs/cart_pole.toml (the nonlinear plant, the model on its
own sine and cosine: a delay of 1.5 samples, split on a Runge-Kutta substep) and
designs/quad_tank.toml (a continuous linear plant: a delay of 0.5 samples, the program's holds
of the sample's two parts, reported in the JSON, checked against scipy's when it is installed
and then run by the model), each under noise on every sensor, and the program's
designs/program.toml with a whole delay (a discrete plant). Each in two arithmetics and on the
ideal controller, at two seeds; a seed must change a noisy run, and the effects must change
the run from the design's own. Then margin --trials and map --trials on a noisy program loop against the
model's search and cells, map --trials giving the same bytes on one thread and three, and a cart-pole's delay
whose fraction is no whole number of substeps refused.

Usage: effects_test.py PEND_STUDY DESIGNS_DIR"""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "reference", "model"))
import cartpole  # noqa: E402
import pendesign  # noqa: E402
import pendeffects  # noqa: E402
import pendjson  # noqa: E402
import pendmodel  # noqa: E402

STEPS = 300
HOLD_TOLERANCE = 1e-12
VARIANTS = ("wrap/floor", "saturate/nearest", "ideal")
SEEDS = (1, 987654321)

CART_POLE_EFFECTS = """
[disturbance]
kind = "noise"
size = 0.3
at = 0.5
"""
QUAD_TANK_EFFECTS = """
[disturbance]
kind = "pulse"
size = [0.3, -0.2]
at = 40.0
width = 25.0
"""
PROGRAM_EFFECTS = """
[disturbance]
kind = "step"
size = 0.5
at = 0.3
"""


def with_effects(text, sensors, actuator, tail):
    """The design text with keys added to its [sensors] and [actuator] tables, and `tail`."""
    text = text.replace("\n[sensors]\n", "\n[sensors]\n" + sensors, 1)
    text = text.replace("\n[actuator]\n", "\n[actuator]\n" + actuator, 1)
    if "\n[sensors]\n" not in text:
        text += "\n[sensors]\n" + sensors
    if "\n[actuator]\n" not in text:
        text += "\n[actuator]\n" + actuator
    return text + tail


def controller_options(variant):
    if variant == "ideal":
        return ["--controller", "ideal"]
    overflow, rounding = variant.split("/")
    return ["--controller", "fixed", "--overflow", overflow, "--rounding", rounding]


def study_run(study, path, reference, variant, seed, folder):
    command = [study, "run", "--design", path, "--format", "json", "--output", "h.txt",
               "--reference", reference, "--steps", str(STEPS), "--seed", str(seed)]
    done = subprocess.run(command + controller_options(variant), cwd=folder,
                          capture_output=True, check=False)  # fmt: skip
    if done.returncode != 0:
        sys.exit("pend_study failed, status %d: %s" % (done.returncode, done.stderr.decode()))
    with open(os.path.join(folder, "h.txt"), "rb") as f:
        return json.loads(done.stdout), f.read()


def close(got, want, what):
    """The program's matrix against scipy's, within HOLD_TOLERANCE of its largest entry."""
    largest = max(abs(v) for row in want for v in row)
    for g, w in zip(got, want, strict=True):
        for x, y in zip(g, w, strict=True):
            if abs(x - y) > HOLD_TOLERANCE * largest:
                return ["%s: %r, scipy's %r" % (what, x, y)]
    return []


def model_design(path, got):
    """(design, loop type) as the model runs it: the program's reported hold and split (checked
    against scipy's where it is installed), the cart-pole on the model's own sine and cosine."""
    problems = []
    loop_type = pendesign.DesignLoop
    if cartpole.is_cart_pole(path):
        design, p = cartpole.read_design(path)
        p["exact"] = True
        loop_type = cartpole.loop_type(p)
    else:
        design = pendesign.read_design(path)
    reported = got["design"]["plant"]
    if design.continuous:
        design = design.with_hold(reported["A"], reported["B"])
    split = got["design"].get("effects", {}).get("split")
    if split is not None:
        f = pendeffects.fraction(design.effects)
        try:
            for part, t in (("first", f), ("rest", 1.0 - f)):
                a, b = pendesign.zero_order_hold(design.plant["A"], design.plant["B"],
                                                 t * design.sample_time)  # fmt: skip
                problems += close(split[part]["A"], a, "split." + part + ".A")
                problems += close(split[part]["B"], b, "split." + part + ".B")
        except pendesign.Unavailable as e:
            print("split holds not checked: %s" % e)
        design = design.with_split(split["first"], split["rest"])
    return design, loop_type, problems


def case(study, path, reference, variant, seed, folder):
    got, history = study_run(study, path, reference, variant, seed, folder)
    design, loop_type, problems = model_design(path, got)
    r = pendmodel.parse_double(reference)
    run = pendesign.run_design(design, r, STEPS, variant, loop_type=loop_type, seed=seed)
    want = pendesign.run_json(design, r, STEPS, variant, run)
    want_effects = pendeffects.json_of(design.effects, len(design.outputs), len(design.inputs),
                                       seed, 0)  # fmt: skip
    got_effects = dict(got["design"]["effects"])
    got_effects.pop("split", None)
    if got_effects != want_effects:
        problems.append("effects: %s, the model's %s" % (got_effects, want_effects))
    for key in ("verdict", "tail", "counts"):
        if got[key] != want[key]:
            problems.append("%s: %s\n    the model's %s" % (key, got[key], want[key]))
    mine = pendesign.history_text(run).encode("ascii")
    if history != mine:
        lines = [i for i, (a, b) in enumerate(zip(history.splitlines(), mine.splitlines()))
                 if a != b]  # fmt: skip
        problems.append("history differs first at line %s" % (lines[0] + 1 if lines else "end"))
    return problems, history


MARGIN_STEPS = 600
MARGIN_TRIALS = 3


def margin_problems(study, path, folder):
    """margin --trials of a noisy design: wrap/floor's reference searches (every trial kept, and
    half of them) and the share kept at the scenario, against the model's."""
    command = [study, "margin", "--design", path, "--format", "json", "--steps",
               str(MARGIN_STEPS), "--trials", str(MARGIN_TRIALS), "--seed", "5", "--yes"]
    done = subprocess.run(command, cwd=folder, capture_output=True, check=False)
    if done.returncode != 0:
        return ["pend_study margin failed: %s" % done.stderr.decode()]
    got = json.loads(done.stdout)["rows"][0]
    design = pendesign.read_design(path)
    names = pendesign.count_names(design)
    problems = []
    for key, half in (("reference", False), ("reference_half", True)):
        r = pendesign.search_design_margin(design, 0.9, MARGIN_STEPS, "wrap/floor", seed=5,
                                           trials=MARGIN_TRIALS, half=half)  # fmt: skip
        want = pendjson.margin_search(r, 0.9, pendmodel.REFERENCE_LIMIT, names)
        if got[key] != want:
            problems.append("margin %s: %s, the model's %s" % (key, got[key], want))
    kept = sum(pendesign.run_design(design, 0.9, MARGIN_STEPS, "wrap/floor", seed=5,
                                    trial=t).verdict.kept for t in range(MARGIN_TRIALS))
    share, low, high = pendeffects.wilson(kept, MARGIN_TRIALS)
    want = {"trials": MARGIN_TRIALS, "kept_at_scenario": kept, "share_kept": share,
            "share_kept_wilson95": [low, high]}  # fmt: skip
    for key, value in want.items():
        if got[key] != value:
            problems.append("margin %s: %s, the model's %s" % (key, got[key], value))
    return problems


MAP_GRID = 3
MAP_TRIALS = 2
MAP_AXES = ((-0.1, 0.1), (-0.5, 0.5))  # the initial angle (x) and angle rate (y)
MAP_CONTROLLERS = ("wrap/floor", "ideal")


def map_problems(study, path, folder):
    """map --trials of a noisy design: the data file byte for byte against the model's cells,
    each the share of its trials kept."""
    (x0, x1), (y0, y1) = MAP_AXES
    command = [study, "map", "--design", path, "--steps", str(MARGIN_STEPS), "--grid",
               str(MAP_GRID), "--trials", str(MAP_TRIALS), "--seed", "5", "--x",
               "angle:%r:%r" % (x0, x1), "--y", "rate:%r:%r" % (y0, y1), "--controllers",
               ",".join(MAP_CONTROLLERS), "--output", "m.dat", "--format", "json"]
    done = subprocess.run(command, cwd=folder, capture_output=True, check=False)
    if done.returncode != 0:
        return ["pend_study map failed: %s" % done.stderr.decode()]
    with open(os.path.join(folder, "m.dat"), "rb") as f:
        got = f.read()
    design = pendesign.read_design(path)

    def value(a, b, i):
        return a + (b - a) * i / (MAP_GRID - 1)

    lines = ["angle angle_rate " + " ".join(c.replace("/", "_") for c in MAP_CONTROLLERS)]
    for i in range(MAP_GRID):
        for j in range(MAP_GRID):
            x, y = value(x0, x1, j), value(y0, y1, i)
            initial = [x, 0.0, y, 0.0]
            line = "%.6f %.6f" % (x, y)
            for variant in MAP_CONTROLLERS:
                kept = sum(pendesign.run_design(design, 0.9, MARGIN_STEPS, variant, initial,
                                                stop_early=True, seed=5, trial=t).verdict.kept
                           for t in range(MAP_TRIALS))  # fmt: skip
                line += " %.6g" % (kept / MAP_TRIALS)
            lines.append(line)
        lines.append("")
    want = ("\n".join(lines) + "\n").encode("ascii")
    return [] if got == want else ["map data file:\n%s\nthe model's:\n%s" % (got.decode(),
                                                                           want.decode())]


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    study, designs = sys.argv[1], os.path.abspath(sys.argv[2])
    with open(os.path.join(designs, "cart_pole.toml")) as f:
        cart_pole = f.read()
    with open(os.path.join(designs, "quad_tank.toml")) as f:
        quad_tank = f.read()
    with open(os.path.join(designs, "program.toml")) as f:
        program = f.read()
    made = {
        "cart_pole_effects.toml": ("cart_pole.toml", with_effects(cart_pole, "noise = [0.004, 0.002]\nadc_bits = 12\n",
                                                "delay = 1.5\n", CART_POLE_EFFECTS), "0.2"),
        "quad_tank_effects.toml": ("quad_tank.toml", with_effects(quad_tank,
                                                "noise = [0.02, 0.02, 0.01, 0.0]\n"
                                                "adc_bits = [10, 12, 16, 16]\n",
                                                "delay = 0.5\n", QUAD_TANK_EFFECTS), "1.5"),
        "program_effects.toml": ("program.toml", with_effects(program, "noise = [0.001, 0.002, 0.0]\n",
                                              "delay = 1\n", PROGRAM_EFFECTS), "0.9"),
    }  # fmt: skip
    failed = 0
    with tempfile.TemporaryDirectory() as folder:
        for name, (source, text, reference) in made.items():
            path = os.path.join(folder, name)
            with open(path, "w") as f:
                f.write(text)
            for variant in VARIANTS:
                histories = []
                for seed in SEEDS:
                    problems, history = case(study, path, reference, variant, seed, folder)
                    histories.append(history)
                    label = "%s --reference %s %s --seed %d" % (name, reference, variant, seed)
                    if problems:
                        failed += 1
                        print("FAIL %s\n  %s" % (label, "\n  ".join(p[:600] for p in problems)))
                    else:
                        print("same %s" % label)
                if histories[0] == histories[1]:
                    failed += 1
                    print("FAIL %s %s: the two seeds gave the same run" % (name, variant))
                _, plain = study_run(study, os.path.join(designs, source), reference, variant,
                                     SEEDS[0], folder)  # fmt: skip
                if plain == histories[0]:
                    failed += 1
                    print("FAIL %s %s: the run is %s's without effects" % (name, variant, source))
        # The same bits on any number of threads: map's data file and JSON with trials.
        path = os.path.join(folder, "cart_pole_effects.toml")
        maps = []
        for threads in ("1", "3"):
            done = subprocess.run([study, "map", "--design", path, "--reference", "0.2",
                                   "--steps", "100", "--grid", "3", "--trials", "2",
                                   "--threads", threads, "--output", "m.dat", "--format",
                                   "json"], cwd=folder, capture_output=True, check=True)
            j = json.loads(done.stdout)
            with open(os.path.join(folder, "m.dat"), "rb") as f:
                maps.append((f.read(), j["rows"]))
        if maps[0] != maps[1]:
            failed += 1
            print("FAIL map --trials 2: one thread and three differ")
        # A fraction of a sample that is no whole number of the cart-pole's substeps.
        bad = os.path.join(folder, "bad_delay.toml")
        with open(bad, "w") as f:
            f.write(with_effects(cart_pole, "", "delay = 0.25\n", ""))
        done = subprocess.run([study, "run", "--design", bad], cwd=folder, capture_output=True,
                              text=True, check=False)  # fmt: skip
        if done.returncode != 2 or "actuator.delay: its fraction 0.25 of a sample is not a " \
                "whole number of the cart-pole's 10 Runge-Kutta substeps" not in done.stderr:
            failed += 1
            print("FAIL delay = 0.25 on the cart-pole: status %d: %s" % (done.returncode,
                                                                       done.stderr))
        # A noisy program loop: its margins over three trials.
        path = os.path.join(folder, "program_noise.toml")
        with open(path, "w") as f:
            f.write(with_effects(program, "noise = [0.004, 0.002, 0.0]\n", "", ""))
        problems = margin_problems(study, path, folder) + map_problems(study, path, folder)
        if problems:
            failed += 1
            print("FAIL margin and map with trials\n  %s" % "\n  ".join(problems))
        else:
            print("same margin --trials %d and map --trials %d of program_noise.toml"
                  % (MARGIN_TRIALS, MAP_TRIALS))
    sys.exit(1 if failed else 0)


main()
