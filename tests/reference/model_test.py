#!/usr/bin/env python3
"""The programs against the independent model (reference/model): each case runs a program and the
model with the same arguments, each in a fresh folder, and compares the exit status, the standard
output and error and every file written, byte for byte. The pins case checks that the model
gives the committed run hashes (reference/pins/run_hashes.txt), trace hash (trace.sha256) and small
map's hash (map_trace.sha256).

The designs group runs `pend_study run --design F` for every design file of a folder, for a few
references and controllers, and compares the history file byte for byte and the JSON's verdict,
tail, counts, arithmetic and scenario exactly with the model's run of the same file
(reference/model/pendesign.py); a continuous plant runs on the hold the program reports, checked
first against the model's own. For the program's own design it also checks that the model's
loop of any shape gives the program's loop (pendmodel.py) bit for bit. And it runs `pend_study
margin --design F --reference 1` on every file, comparing the JSON's rows, scenario, resolution
and stride exactly with the model's margin of the same design (the reference's search and the
initial state's: the program's angle, or a named state within its limit).

Usage: model_test.py GROUP [--study PEND_STUDY] [--program QUESTIONS_4_6] [--ideal PEND_IDEAL]
[--designs-dir DIR] [--design FILE]... with GROUP one of programs, run, settle, margin, map, pins,
designs, tables. The tables group runs `pend_study tables --design F` for each FILE and compares
the header byte for byte with the model's (pendtables.py), and each row's bound in its JSON, or
for a design whose row could leave int32 the one-line refusal. Without
python3 the build registers these cases as skipped; the designs group exits 77 (skipped) when a
design needs numpy or scipy and they are missing."""
import argparse
import difflib
import glob
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REFERENCE = os.path.join(HERE, "..", "..", "reference")
MODEL = os.path.join(REFERENCE, "model", "model.py")
PINS = os.path.join(REFERENCE, "pins")
sys.path.insert(0, os.path.join(REFERENCE, "model"))
import cartpole  # noqa: E402
import pendesign  # noqa: E402
import pendjson  # noqa: E402
import pendtables  # noqa: E402
import pendmodel  # noqa: E402
import pendtext  # noqa: E402

# Each case: why it is here, then pend_study's arguments. Every one takes its own path.
RUN = (
    ("the program's run: pend.txt's bytes, lost at the end", ["run"]),
    ("state 0 wraps at step 6, lost beyond recovery at 28", ["run", "--reference", "1.19"]),
    ("every count far beyond int16", ["run", "--reference", "31.2"]),
    ("counts past 1e12 in four digits, 49 wraps of state 0",
     ["run", "--reference", "31.2", "--steps", "400"]),
    ("saturate clamps counts and still keeps the loop, rounding to nearest",
     ["run", "--overflow", "saturate", "--rounding", "nearest", "--reference", "1.25",
      "--steps", "300"]),
    ("saturate, clamped and lost beyond recovery", ["run", "--overflow", "saturate",
                                                    "--reference", "1.3"]),
    ("wrap with rounding to nearest, one exact tie (low 15 bits 0x4000) at step 65, rounded up",
     ["run", "--rounding", "nearest", "--reference", "0.57", "--steps", "200"]),
    ("kept over 2000 steps", ["run", "--steps", "2000"]),
    ("outputs overflow to inf and NaN, lost beyond recovery first",
     ["run", "--initial", "1e308,0,0,0"]),
    ("saturate's sensor counts of inf (clamped) and NaN (0)",
     ["run", "--overflow", "saturate", "--initial", "1e308,0,0,0"]),
    ("the ideal controller lost by a non-finite output",
     ["run", "--controller", "ideal", "--initial", "1e308,0,0,0"]),
    ("the ideal controller's real state and command", ["run", "--controller", "ideal",
                                                       "--steps", "300"]),
    ("a short run, a tail of one step", ["run", "--steps", "3", "--output", "short.txt"]),
    ("one step, the cart 0.0556 from the reference: just outside its band",
     ["run", "--reference", "0.055", "--steps", "1"]),
    ("one step, the cart 0.0455 from the reference: just inside", ["run", "--reference", "0.045",
                                                                  "--steps", "1"]),
    ("|angle| up to 0.0577 over the tail: just outside its band", ["run", "--steps", "88"]),
    ("|angle| up to 0.0498 over the tail: just inside", ["run", "--steps", "91"]),
    ("at rest: no count used", ["run", "--reference", "0"]),
    ("the drive sensed at -32768.2 counts at step 1: int16's lower edge, in range",
     ["run", "--reference", "4.4723", "--steps", "20"]),
    ("the drive sensed at 32767.4 counts: the upper edge, in range",
     ["run", "--reference", "-4.4722", "--steps", "20"]),
    ("the drive sensed at 32768.2 counts: beyond, wraps", ["run", "--reference", "-4.4723",
                                                          "--steps", "20"]),
    ("the same clamped", ["run", "--reference", "-4.4723", "--steps", "20", "--overflow",
                          "saturate"]),
    ("every initial value its own, a negative reference",
     ["run", "--reference", "-0.4", "--initial", "0.3,-0.2,1.5,-0.7", "--steps", "200"]),
)
SETTLE = (
    ("the program's loop: dither, no cycle, and the tails", ["settle", "--steps", "2000",
                                                            "--output", "tails.txt"]),
    ("at rest: settled, a cycle of one step from step 0", ["settle", "--reference", "0",
                                                          "--steps", "300"]),
    ("blown up: inf..-inf bands, -nan offsets, cycles in NaN states, huge tails",
     ["settle", "--initial", "1e300,0,0,0", "--steps", "400", "--output", "tails.txt"]),
    ("a cycle counts only when it ends within the run (224 + 1 does, 228 + 1 not)",
     ["settle", "--initial", "1e300,0,0,0", "--steps", "225"]),
    ("the plant at rest away from 0: its state repeats after step 0, its outputs do not",
     ["settle", "--reference", "0", "--initial", "0,0.02,0,0", "--steps", "300"]),
    ("wrap lost where saturate keeps the loop", ["settle", "--reference", "1.25",
                                                 "--steps", "1000"]),
    ("a tail of one step", ["settle", "--steps", "5"]),
    ("a reference read as the program reads it, rounded once to the nearest double (31.2; read "
     "through an x87 long double first it would be 31.199999999999996), amplified by the lost "
     "runs into the tails",
     ["settle", "--reference", "31.1999999999999975135", "--steps", "400", "--output",
      "tails.txt"]),
    ("the ideal loop's bands up to 9.4e-7 wide: settled", ["settle", "--steps", "235"]),
    ("up to 1.45e-6 wide: not settled", ["settle", "--steps", "230"]),
)
MARGIN = (
    ("stepping, bisection, the ideal loop bisected too, lost at the end; the sweep",
     ["margin", "--steps", "100", "--output", "sweep.txt"]),
    ("lost at the start, or lost at the end with no count beyond int16",
     ["margin", "--steps", "90"]),
    ("from a given reference and initial state; wraps late",
     ["margin", "--reference", "1.1", "--initial", "0.4,0.1,-1,0.2", "--steps", "120"]),
    ("starts beyond the limits: clamped to them, beyond at once",
     ["margin", "--reference", "12", "--initial", "5,0,0,0", "--steps", "150"]),
)
MAP = (
    ("a 7 x 7 map on 3 threads", ["map", "--grid", "7", "--steps", "300", "--threads", "3"]),
    ("the same on 1 thread", ["map", "--grid", "7", "--steps", "300", "--threads", "1"]),
    ("an 11 x 11 map of 1000-step runs", ["map", "--grid", "11", "--threads", "2"]),
    ("the grid's corners only, another reference",
     ["map", "--grid", "2", "--steps", "150", "--reference", "0.5", "--output", "corners.dat"]),
)


def outcome(commands, folder):
    """Runs the commands in the folder: their statuses, standard output and error, and the
    files they left."""
    statuses, out, err = [], b"", b""
    for command in commands:
        done = subprocess.run(command, cwd=folder, capture_output=True, check=False)
        statuses.append(done.returncode)
        out += done.stdout
        err += done.stderr
    files = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            files[name] = f.read()
    return {"status": statuses, "stdout": out, "stderr": err, "files": files}


def first_difference(program, model):
    lines = difflib.unified_diff(
        program.decode("latin-1").splitlines(),
        model.decode("latin-1").splitlines(),
        "program",
        "model",
        lineterm="",
        n=1,
    )
    return "\n".join(line[:200] for line in list(lines)[:12])


def compare(why, program_commands, model_commands):
    """The problems found, as text; empty when the outputs are the same."""
    with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as b:
        program = outcome(program_commands, a)
        model = outcome(model_commands, b)
    problems = []
    for key in ("status", "stdout", "stderr"):
        if program[key] != model[key]:
            shown = program[key], model[key]
            if key != "status":
                shown = first_difference(*shown)
            problems.append("%s differs:\n%s" % (key, shown))
    if program["files"].keys() != model["files"].keys():
        problems.append(
            "files: program %s, model %s" % (sorted(program["files"]), sorted(model["files"]))
        )
    for name in sorted(program["files"].keys() & model["files"].keys()):
        if program["files"][name] != model["files"][name]:
            diff = first_difference(program["files"][name], model["files"][name])
            problems.append("%s differs:\n%s" % (name, diff))
    if program["status"] != [0] * len(program_commands):
        problems.append("the program failed: %s" % program["status"])
    label = " ".join(program_commands[-1][1:]) or program_commands[-1][0]
    if problems:
        print("FAIL %s (%s)\n  %s" % (label, why, "\n  ".join(problems)))
    else:
        print("same %s (%s): stdout %d bytes, %s" % (
            label, why, len(program["stdout"]),
            ", ".join("%s %d bytes" % (n, len(c)) for n, c in program["files"].items()) or
            "no file",
        ))  # fmt: skip
    return not problems


def model(args):
    return [sys.executable, MODEL] + args


def study_group(cases, study):
    return all([compare(why, [[study] + args], [model(args)]) for why, args in cases])


def programs_group(program, ideal):
    """questions_4_6's pend.txt, then pend_ideal's pend_ideal.txt and report, in one folder."""
    return compare(
        "pend.txt, pend_ideal.txt and the report",
        [[program], [ideal]],
        [model(["program"]), model(["ideal"])],
    )


def pins_group():
    """The model's pins against the committed files."""
    done = subprocess.run(model(["pins"]), capture_output=True, text=True, check=True)
    lines = done.stdout.splitlines()
    with open(os.path.join(PINS, "run_hashes.txt"), encoding="ascii") as f:
        committed = f.read().splitlines()
    with open(os.path.join(PINS, "trace.sha256"), encoding="ascii") as f:
        committed.append("trace " + f.readline().strip())
    with open(os.path.join(PINS, "map_trace.sha256"), encoding="ascii") as f:
        committed.append("map " + f.readline().strip())
    if lines != committed:
        print("the model's pins differ from the committed ones (make pins rewrites them):")
        print(first_difference("\n".join(committed).encode(), done.stdout.encode()))
        return False
    print("the model's pins are the committed ones:\n  " + "\n  ".join(lines[-4:]))
    return True


# The designs group: each design file at each reference under each controller, 300 steps. For
# the program's design: kept; wrap/floor lost beyond recovery where saturate clamps a state once;
# both lost, with clamped sensors; every count beyond int16 (the drive's sensor at its lower
# edge); at rest.
DESIGN_REFERENCES = ("0.9", "1.19", "1.3", "-4.4723", "0")
# pend_study run --initial on designs of other shapes: a start of every plant state, in the order
# of the design's states names (the ball off its rest and moving, the motor running backwards).
DESIGN_INITIAL = {
    "maglev.toml": ("0.0015", "-0.02", "0.25"),
    "dc_motor.toml": ("3", "-150"),
}
DESIGN_CONTROLLERS = ("wrap/floor", "saturate/nearest", "ideal")
DESIGN_STEPS = 300
# A continuous plant's hold as the program reports it, against the model's: each entry within
# this much of its matrix's largest |entry|.
HOLD_TOLERANCE = 1e-12


def controller_options(variant):
    if variant == "ideal":
        return ["--controller", "ideal"]
    overflow, rounding = variant.split("/")
    return ["--controller", "fixed", "--overflow", overflow, "--rounding", rounding]


def study_run(study, path, reference, variant, initial=None):
    """pend_study run --design in a fresh folder (from --initial's values when given): (status,
    JSON document, history bytes)."""
    with tempfile.TemporaryDirectory() as folder:
        command = [study, "run", "--design", path, "--format", "json", "--output", "h.txt",
                   "--reference", reference, "--steps", str(DESIGN_STEPS)]
        if initial is not None:
            command += ["--initial", ",".join(initial)]
        done = subprocess.run(command + controller_options(variant), cwd=folder,
                              capture_output=True, check=False)  # fmt: skip
        if done.returncode != 0:
            return done.returncode, done.stderr.decode("latin-1"), None
        with open(os.path.join(folder, "h.txt"), "rb") as f:
            return 0, json.loads(done.stdout), f.read()


def hold_problems(design, reported):
    """The continuous plant's discrete A and B as the program reports them, against the model's
    zero-order hold, and its C and D against the file's (exactly)."""
    a, b = pendesign.zero_order_hold(design.plant["A"], design.plant["B"], design.sample_time)
    problems = []
    for key, want in (("A", a), ("B", b)):
        got = reported[key]
        largest = max(abs(v) for row in want for v in row)
        if len(got) != len(want) or any(
            len(g) != len(w) or any(abs(x - y) > HOLD_TOLERANCE * largest for x, y in zip(g, w))
            for g, w in zip(got, want)
        ):
            problems.append("the hold's %s is %s, the model's %s" % (key, got, want))
    for key in ("C", "D"):
        if reported[key] != design.plant[key]:
            problems.append("plant %s is %s, the file's %s" % (key, reported[key],
                                                                design.plant[key]))
    return problems


def differences(path, got, want):
    """Where two JSON values differ, key by key (floats compared exactly)."""
    if isinstance(want, dict) and isinstance(got, dict):
        out = []
        if got.keys() != want.keys():
            out.append("%s: keys %s, model %s" % (path, sorted(got), sorted(want)))
        for key in want.keys() & got.keys():
            out += differences(path + "." + key, got[key], want[key])
        return out
    if isinstance(want, list) and isinstance(got, list) and len(got) == len(want):
        return [d for i, (g, w) in enumerate(zip(got, want)) for d in
                differences("%s[%d]" % (path, i), g, w)]  # fmt: skip
    return [] if got == want else ["%s: %r, model %r" % (path, got, want)]


def design_case_problems(design, got, history, reference, variant, initial=None):
    """The program's run of the design against the model's (from `initial`, the design's start
    by default)."""
    problems = []
    reported = got["design"].get("plant")
    if design.continuous:
        if reported is None:
            return ["the JSON reports no discrete plant for a continuous one"]
        problems += hold_problems(design, reported)
        held = {key: [[float(v) for v in row] for row in reported[key]] for key in "AB"}
        design = design.with_hold(held["A"], held["B"])
    elif reported is not None and reported != {k: design.plant[k] for k in "ABCD"}:
        problems.append("the plant as run is not the file's: %s" % reported)
    r = pendmodel.parse_double(reference)
    start = None if initial is None else [pendmodel.parse_double(v) for v in initial]
    run = pendesign.run_design(design, r, DESIGN_STEPS, variant, start)
    want = pendesign.run_json(design, r, DESIGN_STEPS, variant, run, start)
    if history != pendesign.history_text(run).encode("ascii"):
        problems.append("the history differs:\n" + first_difference(
            history, pendesign.history_text(run).encode("ascii")))  # fmt: skip
    for key in ("controller", "verdict", "tail", "counts"):
        problems += differences(key, got.get(key), want[key])
    # The arithmetic and the design's description, as far as the program reports them.
    problems += differences("arithmetic", {k: got["arithmetic"].get(k) for k in want["arithmetic"]},
                            want["arithmetic"])  # fmt: skip
    for key in ("file", "sha256", "shape", "sample_time", "names"):
        if key in got["design"] or key in ("file", "sha256"):
            problems += differences("design." + key, got["design"].get(key), want["design"][key])
    scenario, want_scenario = got["scenario"], want["scenario"]
    if "names" in got["design"]:
        problems += differences("scenario", scenario, want_scenario)
    else:  # the program's keys for the state names: the values in order
        problems += differences("scenario.initial", list(scenario["initial"].values()),
                                list(want_scenario["initial"].values()))  # fmt: skip
        for key in ("reference", "steps"):
            problems += differences("scenario." + key, scenario[key], want_scenario[key])
    return problems


# A cart-pole design's run: the model's sine and cosine are Python's, not the program's, so the
# runs agree to rounding, not bit for bit (tests/reference/cart_pole_test.py measures how
# closely: about 1e-14). The history's "%lf" values within a unit of their sixth decimal (two
# values a rounding apart may print either side of a half), the tail bands to 1e-9 with the ideal
# controller and to 1e-6 with a fixed-point one, where a sensed value an ulp apart at a count's
# edge makes a count one apart, whose effect the loop then damps (seen: up to 8e-8). A run lost
# is compared up to the step it is lost at: after it the fallen pole drives counts through their
# wrap, where the last bit of a sensed value can flip a count and the runs part.
CART_POLE_HISTORY_TOLERANCE = 1.5e-6
CART_POLE_TAIL_TOLERANCE = {"ideal": 1e-9, "fixed": 1e-6}
CART_POLE_REFERENCES = ("0", "0.2", "-0.25", "0.9", "-4.4723")


def cart_pole_case_problems(design, p, got, history, reference, variant):
    """The program's run of a cart-pole design against the model's, within those tolerances."""
    reported = got["design"]["plant"]
    problems = hold_problems(design, reported)
    design = design.with_hold(*([[float(v) for v in row] for row in reported[key]]
                                for key in "AB"))  # fmt: skip
    r = pendmodel.parse_double(reference)
    run = pendesign.run_design(design, r, DESIGN_STEPS, variant, loop_type=cartpole.loop_type(p))
    want = pendesign.run_json(design, r, DESIGN_STEPS, variant, run)
    problems += differences("verdict", got["verdict"], want["verdict"])
    mine = [[float(v) for v in line.split()] for line in history.decode("ascii").splitlines()]
    theirs = [[float(v) for v in line.split()]
              for line in pendesign.history_text(run).splitlines()]  # fmt: skip
    if len(mine) != len(theirs):
        problems.append("the history has %d lines, the model's %d" % (len(mine), len(theirs)))
    lost_at = got["verdict"]["step"]
    compared = len(mine) if lost_at is None else lost_at + 1
    for k, (a, b) in enumerate(zip(mine[:compared], theirs)):
        if len(a) != len(b) or any(abs(x - y) > CART_POLE_HISTORY_TOLERANCE for x, y in zip(a, b)):
            problems.append("history line %d: %s, the model's %s" % (k + 1, a, b))
            break
    for name, band in want["tail"].items():
        if name == "steps" or lost_at is not None:
            continue
        g = got["tail"][name]
        for key in ("min", "max"):
            x, y = g[key], band[key]
            tolerance = CART_POLE_TAIL_TOLERANCE["ideal" if variant == "ideal" else "fixed"]
            if x is None or y is None or abs(x - y) > tolerance * max(1.0, abs(y)):
                problems.append("tail %s %s: %s, the model's %s" % (name, key, x, y))
        if g["finite"] != band["finite"]:
            problems.append("tail %s finite: %s, the model's %s" % (name, g["finite"],
                                                                     band["finite"]))  # fmt: skip
    return problems


def cart_pole_design(study, path):
    """A cart-pole design's runs against the model's: (failed, skipped). Its settle and margin
    are not compared here: the model runs them on linear plants, bit for bit."""
    design, p = cartpole.read_design(path)
    failed = skipped = 0
    for reference in CART_POLE_REFERENCES:
        for variant in DESIGN_CONTROLLERS:
            label = "%s --reference %s %s" % (os.path.basename(path), reference, variant)
            status, got, history = study_run(study, path, reference, variant)
            try:
                if status != 0:
                    problems = ["pend_study failed, status %d: %s" % (status, got)]
                else:
                    problems = cart_pole_case_problems(design, p, got, history, reference,
                                                       variant)  # fmt: skip
            except pendesign.Unavailable as e:
                print("skipped %s: %s" % (label, e))
                skipped += 1
                continue
            if problems:
                failed += 1
                print("FAIL %s\n  %s" % (label, "\n  ".join(q[:400] for q in problems[:12])))
            else:
                print("close %s: %s" % (label, got["verdict"]["lost_by"] or "kept"))
    return failed, skipped


def program_design_problems(design, reference, variant):
    """The model's loop of any shape on the program's design against the program's loop."""
    r = pendmodel.parse_double(reference)
    run = pendesign.run_design(design, r, DESIGN_STEPS, variant)
    s = pendmodel.Scenario(r, (0.0,) * 4, DESIGN_STEPS, variant)
    program = pendmodel.run_scenario(s)
    problems = []
    if pendesign.history_text(run) != pendtext.history_text(program.history):
        problems.append("the any-shape history is not the program's")
    mine, theirs = pendesign.run_json(design, r, DESIGN_STEPS, variant, run), pendjson.run_json(
        s, program)  # fmt: skip
    for key in ("verdict", "tail", "counts", "arithmetic"):
        problems += differences("program " + key, mine[key], theirs[key])
    return problems


# settle of each design file: its reference, its steps. The closed-loop poles and rest offsets
# against numpy's eigenvalues of the model's own map and the model's rest point, to these.
SETTLE_REFERENCE = "1"
SETTLE_STEPS = 3000
POLE_TOLERANCE = 1e-9
REST_TOLERANCE = 1e-9


def study_settle(study, path):
    """pend_study settle --design, as JSON: (status, document or standard error)."""
    command = [study, "settle", "--design", path, "--format", "json", "--reference",
               SETTLE_REFERENCE, "--steps", str(SETTLE_STEPS)]
    done = subprocess.run(command, capture_output=True, check=False)
    if done.returncode != 0:
        return done.returncode, done.stderr.decode("latin-1")
    return 0, json.loads(done.stdout)


def pole_problems(got, want):
    """Each reported pole (re, im, magnitude) matched to one of the model's, nearest first."""
    problems = []
    if len(got) != len(want):
        return ["%d poles, the model's map has %d" % (len(got), len(want))]
    left = list(want)
    for pole in got:
        z = complex(pole["re"], pole["im"])
        if abs(abs(z) - pole["magnitude"]) > POLE_TOLERANCE * max(1.0, abs(z)):
            problems.append("pole %r: magnitude is not |re + i im|" % pole)
        nearest = min(left, key=lambda w: abs(w - z))
        if abs(nearest - z) > POLE_TOLERANCE * max(1.0, abs(nearest)):
            problems.append("pole %r: the model's nearest is %r" % (pole, nearest))
        left.remove(nearest)
    magnitudes = [p["magnitude"] for p in got]
    if magnitudes != sorted(magnitudes, reverse=True):
        problems.append("the poles are not largest first: %s" % magnitudes)
    return problems


def rest_problems(design, reference, got):
    """The rest offsets against the model's rest point, relative to its largest |entry| (a
    solve's error is relative to the whole state's size)."""
    want = pendesign.rest_offsets(design, reference)
    if want is None or got is None:
        return [] if got == want else ["rest offsets %r, the model's %r" % (got, want)]
    problems = [] if got.keys() == want.keys() else ["rest offsets of %s, the model's of %s" % (
        sorted(got), sorted(want))]  # fmt: skip
    scale = max(abs(v) for v in pendesign.rest_point(design, reference))
    for name in want.keys() & got.keys():
        if abs(got[name] - want[name]) > REST_TOLERANCE * scale:
            problems.append("rest offset of %s: %r, the model's %r" % (name, got[name],
                                                                     want[name]))
    return problems


def settle_case_problems(design, got):
    """The program's settle of the design against the model's: every key exactly but the ideal
    loop's poles and rest offsets, which are held to the model's map within tolerances."""
    problems = []
    reported = got["design"]["plant"]
    if design.continuous:
        problems += hold_problems(design, reported)
        held = {key: [[float(v) for v in row] for row in reported[key]] for key in "AB"}
        design = design.with_hold(held["A"], held["B"])
    r = pendmodel.parse_double(SETTLE_REFERENCE)
    rows = pendesign.settle(design, r, SETTLE_STEPS)
    want = pendesign.settle_json(design, r, SETTLE_STEPS, rows)
    for key, value in want.items():
        problems += differences(key, got.get(key), value)
    ideal = got["ideal_loop"]
    problems += pole_problems(ideal["poles"], pendesign.closed_loop_poles(design))
    problems += rest_problems(design, r, ideal["rest_offset"])
    return problems, rows


# Margin of each design file at reference 1: the state searched (None: margin's default, the
# program's angle or a design's first state), the steps, and whether the search starts just
# below the state's limit (a design copied with that initial state), for a state kept to its
# limit whose walk up from 0 would take the model minutes. Unlisted files: the default, 100 steps.
DESIGN_MARGINS = {
    "program.toml": (None, 100, False),
    "maglev.toml": (None, 100, False),
    "quad_tank.toml": (None, 100, False),
    "dc_motor.toml": ("current", 100, True),
}


def margin_problems(study, path, folder):
    """pend_study margin --design against the model's margin of the same design."""
    design = pendesign.read_design(path)
    state, steps, near_limit = DESIGN_MARGINS.get(os.path.basename(path), (None, 100, False))
    index = 0 if state is None else design.states.index(state)
    if near_limit:
        start = list(design.initial)
        start[index] = pendesign.state_limit(design, index)[0] - 0.05
        with open(path, encoding="utf-8") as f:
            text = f.read()
        assert "initial" not in text, path
        path = os.path.join(folder, "start_" + os.path.basename(path))
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace("[plant]\n", "[plant]\ninitial = %s\n" % start, 1))
        design = pendesign.read_design(path)
    command = [study, "margin", "--design", path, "--reference", "1", "--steps", str(steps),
               "--format", "json"] + (["--state", state] if state else [])  # fmt: skip
    done = subprocess.run(command, cwd=folder, capture_output=True, check=False)
    if done.returncode != 0:
        return ["pend_study margin failed, status %d: %s" % (done.returncode, done.stderr)]
    got = json.loads(done.stdout)
    if design.continuous:
        plant = got["design"]["plant"]
        design = design.with_hold(plant["A"], plant["B"])
    rows = pendesign.design_margin(design, 1.0, steps, index)
    want = pendesign.margin_json(design, 1.0, steps, index, rows)
    return [d for key in want for d in differences(key, got.get(key), want[key])]


def designs_group(study, folder):
    # Each run is in a folder of its own: the program and the files by their whole paths.
    study = os.path.abspath(study)
    paths = sorted(glob.glob(os.path.join(os.path.abspath(folder), "*.toml")))
    if not paths:
        print("no design file in " + folder)
        return 1
    failed = skipped = 0
    for path in paths:
        if cartpole.is_cart_pole(path):
            f, s = cart_pole_design(study, path)
            failed, skipped = failed + f, skipped + s
            continue
        design = pendesign.read_design(path)
        is_program = os.path.basename(path) == "program.toml"
        for reference in DESIGN_REFERENCES:
            for variant in DESIGN_CONTROLLERS:
                label = "%s --reference %s %s" % (os.path.basename(path), reference, variant)
                status, got, history = study_run(study, path, reference, variant)
                try:
                    if status != 0:
                        problems = ["pend_study failed, status %d: %s" % (status, got)]
                    else:
                        problems = design_case_problems(design, got, history, reference, variant)
                    if is_program:
                        problems += program_design_problems(design, reference, variant)
                except pendesign.Unavailable as e:
                    print("skipped %s: %s" % (label, e))
                    skipped += 1
                    continue
                if problems:
                    failed += 1
                    print("FAIL %s\n  %s" % (label, "\n  ".join(p[:400] for p in problems[:12])))
                else:
                    print("same %s: %s, history %d bytes" % (
                        label, got["verdict"]["lost_by"] or "kept", len(history)))  # fmt: skip
        initial = DESIGN_INITIAL.get(os.path.basename(path))
        for variant in DESIGN_CONTROLLERS if initial else ():
            label = "%s --initial %s --reference 1 %s" % (os.path.basename(path),
                                                          ",".join(initial), variant)
            status, got, history = study_run(study, path, "1", variant, initial)
            try:
                if status != 0:
                    problems = ["pend_study failed, status %d: %s" % (status, got)]
                else:
                    problems = design_case_problems(design, got, history, "1", variant, initial)
            except pendesign.Unavailable as e:
                print("skipped %s: %s" % (label, e))
                skipped += 1
                continue
            if problems:
                failed += 1
                print("FAIL %s\n  %s" % (label, "\n  ".join(p[:400] for p in problems[:12])))
            else:
                print("same %s: %s, history %d bytes" % (
                    label, got["verdict"]["lost_by"] or "kept", len(history)))  # fmt: skip
        label = "settle %s --reference %s --steps %d" % (os.path.basename(path), SETTLE_REFERENCE,
                                                        SETTLE_STEPS)  # fmt: skip
        status, got = study_settle(study, path)
        try:
            if status != 0:
                problems, rows = ["pend_study failed, status %d: %s" % (status, got)], []
            else:
                problems, rows = settle_case_problems(design, got)
        except pendesign.Unavailable as e:
            print("skipped %s: %s" % (label, e))
            skipped += 1
            continue
        if problems:
            failed += 1
            print("FAIL %s\n  %s" % (label, "\n  ".join(p[:400] for p in problems[:12])))
        else:
            print("same %s: %s" % (label, ", ".join(
                "%s %s%s" % (r.variant, "settled" if r.settled else r.verdict.by,
                             ", cycle %d from %d" % (r.cycle_period, r.cycle_start)
                             if r.cycle_period else "")
                for r in rows)))  # fmt: skip
        label = "margin of %s" % os.path.basename(path)
        with tempfile.TemporaryDirectory() as work:
            try:
                problems = margin_problems(study, path, work)
            except pendesign.Unavailable as e:
                print("skipped %s: %s" % (label, e))
                skipped += 1
                continue
        if problems:
            failed += 1
            print("FAIL %s\n  %s" % (label, "\n  ".join(p[:400] for p in problems[:12])))
        else:
            print("same %s" % label)
    return 1 if failed else (77 if skipped else 0)


def tables_group(study, paths):
    """`pend_study tables --design F` for each file against pendtables: the header byte for byte
    and the JSON's bound of every row, or, for a design whose row could leave int32, status 2,
    the model's one line and nothing written."""
    failed = False
    study = os.path.abspath(study)
    for path in map(os.path.abspath, paths):
        design = pendesign.read_design(path)
        why = pendtables.refusal(design)
        with tempfile.TemporaryDirectory() as folder:
            done = subprocess.run([study, "tables", "--design", path, "--output", "t.h", "--json",
                                   "t.json"], cwd=folder, capture_output=True, text=True,
                                  check=False)  # fmt: skip
            problems = []
            if why is not None:
                line = "pend_study tables: --design: %s: %s\n" % (path, why)
                if done.returncode != 2 or done.stderr != line or os.listdir(folder):
                    problems.append("not refused with the model's line %r: status %d, %r, files %s"
                                    % (line, done.returncode, done.stderr, os.listdir(folder)))
            elif done.returncode != 0:
                problems.append("status %d: %s" % (done.returncode, done.stderr))
            else:
                with open(os.path.join(folder, "t.h")) as f:
                    header = f.read()
                if header != pendtables.header_text(design):
                    problems.append("the header differs:\n" + first_difference(
                        header.encode(), pendtables.header_text(design).encode()))
                with open(os.path.join(folder, "t.json")) as f:
                    got = [(r["row"], r["largest_sum"]) for r in json.load(f)["rows"]]
                if got != pendtables.row_bounds(design):
                    problems.append("row bounds %s, model %s" % (got, pendtables.row_bounds(design)))
        label = "tables --design %s (%s)" % (os.path.basename(path),
                                              "refused" if why else "k, p, m = %d, %d, %d" % (
                                                  len(design.counts[0]), len(design.outputs),
                                                  len(design.counts[2])))  # fmt: skip
        if problems:
            failed = True
            print("FAIL %s\n  %s" % (label, "\n  ".join(problems)))
        else:
            print("same %s" % label)
    return 1 if failed else 0


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("group", choices=("programs", "run", "settle", "margin", "map", "pins",
                                          "designs", "tables"))  # fmt: skip
    parser.add_argument("--design", action="append", default=[],
                        help="a design file of the tables group; repeatable")
    parser.add_argument("--study")
    parser.add_argument("--program")
    parser.add_argument("--ideal")
    parser.add_argument("--designs-dir")
    args = parser.parse_args(argv)
    if args.group == "designs":
        return designs_group(args.study, args.designs_dir)
    if args.group == "tables":
        return tables_group(args.study, args.design)
    if args.group == "pins":
        ok = pins_group()
    elif args.group == "programs":
        ok = programs_group(args.program, args.ideal)
    else:
        cases = {"run": RUN, "settle": SETTLE, "margin": MARGIN, "map": MAP}[args.group]
        ok = study_group(cases, args.study)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
