#!/usr/bin/env python3
"""The programs against the independent model (reference/model): each case runs a program and the
model with the same arguments, each in a fresh folder, and compares the exit status, the standard
output and error and every file written, byte for byte. The pins case checks that the model
gives the committed run hashes (reference/pins/run_hashes.txt), trace hash (trace.sha256) and small
map's hash (map_trace.sha256).

Usage: model_test.py GROUP [--study PEND_STUDY] [--program QUESTIONS_4_6] [--ideal PEND_IDEAL]
with GROUP one of programs, run, settle, margin, map, pins. Without python3 the build registers
these cases as skipped."""
import argparse
import difflib
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REFERENCE = os.path.join(HERE, "..", "..", "reference")
MODEL = os.path.join(REFERENCE, "model", "model.py")
PINS = os.path.join(REFERENCE, "pins")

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


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("group", choices=("programs", "run", "settle", "margin", "map", "pins"))
    parser.add_argument("--study")
    parser.add_argument("--program")
    parser.add_argument("--ideal")
    args = parser.parse_args(argv)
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
