#!/usr/bin/env python3
"""The design tool (tools/trace/design_trace.cpp), whose output the matrix compares across builds,
runs the loops pend_study runs: for each of its runs, pend_study run --design with the same
design, controller, reference and steps writes the history the tool's steps give (each time and
output as "%lf"), reports the plant the tool ran and reaches the same verdict. Bad input is
refused with one line and status 2.

Usage: design_trace_test.py DESIGN_TRACE PEND_STUDY DESIGN...
"""
import json
import os
import struct
import subprocess
import sys
import tempfile


def number(bits):
    """A double's 16 hexadecimal digits, or a count's 4 (int16)."""
    if len(bits) == 4:
        return struct.unpack(">h", bytes.fromhex(bits))[0]
    return struct.unpack(">d", bytes.fromhex(bits))[0]


def controller_options(variant):
    if variant == "ideal":
        return ["--controller", "ideal"]
    overflow, rounding = variant.split("/")
    return ["--controller", "fixed", "--overflow", overflow, "--rounding", rounding]


def parse(text):
    """The tool's designs: each a dict of its shape, plant lines and runs."""
    designs = []
    for line in text.splitlines():
        tag, *fields = line.split(" ")
        if tag == "D":
            n, m, p, k = (int(v) for v in fields[1:])
            designs.append({"file": fields[0], "shape": (n, m, p, k), "plant": {}, "runs": []})
        elif tag in ("A", "B", "C", "PD"):
            designs[-1]["plant"][tag[-1]] = [number(v) for v in fields]
        elif tag == "R":
            designs[-1]["runs"].append({"variant": fields[0], "reference": number(fields[1]),
                                        "steps": int(fields[2]), "steps_seen": []})  # fmt: skip
        elif tag == "S":
            designs[-1]["runs"][-1]["steps_seen"].append([number(v) for v in fields])
        elif tag == "V":
            kept, by, step, _ = fields
            designs[-1]["runs"][-1]["verdict"] = (kept == "1", None if kept == "1" else by,
                                                  None if step == "-1" else int(step))  # fmt: skip
    return designs


def history(design, run):
    """pend.txt's form of the tool's steps: the time, then every output."""
    n, m, p, k = design["shape"]
    y_at = 1 + p + p + k + m + m
    lines = []
    for fields in run["steps_seen"]:
        lines.append(" ".join("%f" % v for v in [fields[0]] + fields[y_at:y_at + p]) + "\r\n")
    return "".join(lines).encode("ascii")


def main(argv):
    tool, study, designs = argv[0], os.path.abspath(argv[1]), argv[2:]
    done = subprocess.run([tool] + designs, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        print("design_trace failed, status %d: %s" % (done.returncode, done.stderr))
        return 1
    failures = []
    found = parse(done.stdout)
    if [d["file"] for d in found] != designs:
        failures.append("the designs traced are %s" % [d["file"] for d in found])
    runs = 0
    for design in found:
        path = os.path.abspath(design["file"])
        n, m, p, _ = design["shape"]
        for run in design["runs"]:
            runs += 1
            label = "%s %s %r" % (os.path.basename(path), run["variant"], run["reference"])
            if len(run["steps_seen"]) != run["steps"]:
                failures.append("%s: %d steps" % (label, len(run["steps_seen"])))
            with tempfile.TemporaryDirectory() as folder:
                command = [study, "run", "--design", path, "--reference", repr(run["reference"]),
                           "--steps", str(run["steps"]), "--format", "json", "--output", "h.txt"]
                got = subprocess.run(command + controller_options(run["variant"]), cwd=folder,
                                     capture_output=True, check=False)  # fmt: skip
                if got.returncode != 0:
                    failures.append("%s: pend_study failed: %s" % (label, got.stderr))
                    continue
                with open(os.path.join(folder, "h.txt"), "rb") as f:
                    if f.read() != history(design, run):
                        failures.append("%s: the history differs from the tool's steps" % label)
            result = json.loads(got.stdout)
            v = result["verdict"]
            if (v["kept"], v["lost_by"], v["step"]) != run["verdict"]:
                failures.append("%s: verdict %s, the tool's %s" % (label, v, run["verdict"]))
            plant = result["design"]["plant"]
            for key, rows in plant.items():
                if [float(e) for row in rows for e in row] != design["plant"][key]:
                    failures.append("%s: plant %s differs" % (label, key))
    if runs < 10:
        failures.append("only %d runs traced" % runs)
    # Bad input: a design of the program's form (the trace tool's), a file that is none.
    for args in (["/nonexistent.toml"], [os.path.join(os.path.dirname(designs[0]), "program.toml")],
                 []):
        bad = subprocess.run([tool] + args, capture_output=True, text=True, check=False)
        if bad.returncode != 2 or bad.stdout or bad.stderr.count("\n") != 1:
            failures.append("design_trace %s: status %d, %r" % (args, bad.returncode, bad.stderr))
    for f in failures:
        print("FAIL " + f)
    if not failures:
        print("design_trace: %d runs of %d designs are pend_study's" % (runs, len(found)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
