#!/usr/bin/env python3
"""The model's command line: the programs' runs, written and printed as the programs do.

  model.py program                 pend.txt here, as questions_4_6 writes it
  model.py ideal                   pend_ideal.txt here and the report, as pend_ideal
  model.py run|settle|margin|map   as pend_study with the same options and defaults
  model.py run --design F          the design's run: its history file as pend_study writes it, and
                                   on standard output the JSON keys the model gives (pendesign's
                                   run_json); a continuous plant runs on the model's own hold
  model.py trace                   the trace tool's output
  model.py pins [--write]          the two run hashes, the trace's SHA-256 and the small map's
                                   (tools/trace/map_trace.cpp's data file) as the committed
                                   reference/pins/run_hashes.txt, trace.sha256 and
                                   map_trace.sha256 hold them; --write rewrites those files
"""

import argparse
import hashlib
import json
import os
import sys
import tempfile

import pendesign
import pendmodel as m
import pendtext as text

PINS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "pins")
RUN_HASHES = os.path.join(PINS, "run_hashes.txt")
TRACE_SHA256 = os.path.join(PINS, "trace.sha256")
MAP_SHA256 = os.path.join(PINS, "map_trace.sha256")
# The small map tools/trace/map_trace.cpp writes: reference 0.9, 31 x 31 cells of 300 steps.
MAP_TRACE_GRID = 31
MAP_TRACE_STEPS = 300


def write_whole(path, content):
    """Writes the file beside its target and renames it once complete."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, temp = tempfile.mkstemp(dir=folder, prefix=".model-")
    umask = os.umask(0)
    os.umask(umask)
    try:
        os.chmod(temp, 0o666 & ~umask)  # as fopen would create it
        with os.fdopen(fd, "wb") as f:
            f.write(content.encode("ascii"))
        os.replace(temp, path)
    except BaseException:
        os.unlink(temp)
        raise


def finite(value):
    v = m.parse_double(value)
    if v != v or v in (float("inf"), float("-inf")):
        raise argparse.ArgumentTypeError("not a finite number: " + value)
    return v


def initial_state(value):
    parts = value.split(",")
    if len(parts) != 4:
        raise argparse.ArgumentTypeError("four values A,P,W,V")
    return tuple(finite(p) for p in parts)


def steps_count(value):
    n = int(value)
    if not 1 <= n <= 10000000:
        raise argparse.ArgumentTypeError("steps 1 to 10000000")
    return n


def parse(argv):
    parser = argparse.ArgumentParser(prog="model.py", description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("program")
    sub.add_parser("ideal")
    sub.add_parser("trace")
    pins = sub.add_parser("pins")
    pins.add_argument("--write", action="store_true")
    for name, steps, output in (
        ("run", m.PROGRAM_STEPS, "pend_run.txt"),
        ("settle", 10000, None),
        ("margin", 2000, None),
        ("map", 1000, "pend_map.dat"),
    ):
        p = sub.add_parser(name)
        p.add_argument("--reference", type=finite, default=m.REFERENCE)
        if name != "map":
            p.add_argument("--initial", type=initial_state, default=(0.0, 0.0, 0.0, 0.0))
        p.add_argument("--steps", type=steps_count, default=steps)
        p.add_argument("--output", default=output)
        if name == "run":
            p.add_argument("--controller", choices=("fixed", "ideal"), default="fixed")
            # Unset: wrap and floor, or a design's own.
            p.add_argument("--overflow", choices=("wrap", "saturate"))
            p.add_argument("--rounding", choices=("floor", "nearest"))
            p.add_argument("--design")
        if name == "map":
            p.add_argument("--grid", type=int, default=201)
            p.add_argument("--threads", type=int, default=1)  # the result does not depend on it
    return parser.parse_args(argv)


def scenario_of(args):
    variant = "wrap/floor"
    if args.command == "run":
        variant = "ideal" if args.controller == "ideal" else (
            (args.overflow or "wrap") + "/" + (args.rounding or "floor"))
    initial = getattr(args, "initial", (0.0, 0.0, 0.0, 0.0))
    return m.Scenario(args.reference, initial, args.steps, variant)


RUN_HASHES_HEADER = (
    "# FNV-1a over every bit pattern of the program's run and the ideal run (tests/support/run_hash.h),\n"
    "# read by the tests/ build; written by make pins (reference/model/model.py pins --write)\n"
)


def map_trace_sha256():
    """The SHA-256 (hex) of the small map's data file."""
    s = m.Scenario(m.REFERENCE, (0.0, 0.0, 0.0, 0.0), MAP_TRACE_STEPS, "wrap/floor")
    data = text.map_file_text(MAP_TRACE_GRID, m.kept_map(s, MAP_TRACE_GRID))
    return hashlib.sha256(data.encode("ascii")).hexdigest()


def pins_text():
    """The pins as the committed files hold them: (run_hashes.txt, trace.sha256,
    map_trace.sha256)."""
    fixed, ideal, trace = m.pins()
    hashes = RUN_HASHES_HEADER + "fixed 0x%016x\nideal 0x%016x\n" % (fixed, ideal)
    return hashes, trace + "\n", map_trace_sha256() + "\n"


def pins_command(args):
    hashes, trace, small_map = pins_text()
    sys.stdout.write(hashes + "trace " + trace + "map " + small_map)
    if args.write:
        write_whole(RUN_HASHES, hashes)
        write_whole(TRACE_SHA256, trace)
        write_whole(MAP_SHA256, small_map)
        print("wrote " + RUN_HASHES + ", " + TRACE_SHA256 + " and " + MAP_SHA256)
    return 0


def design_run(args, out):
    design = pendesign.read_design(args.design)
    if design.continuous:
        design = design.with_hold(*pendesign.zero_order_hold(
            design.plant["A"], design.plant["B"], design.sample_time))  # fmt: skip
    variant = "ideal"
    if args.controller != "ideal":
        variant = (args.overflow or design.overflow) + "/" + (args.rounding or design.rounding)
    run = pendesign.run_design(design, args.reference, args.steps, variant)
    if args.output:
        write_whole(args.output, pendesign.history_text(run))
    doc = pendesign.run_json(design, args.reference, args.steps, variant, run)
    out.write(json.dumps(doc, indent=2) + "\n")
    return 0


def main(argv):
    args = parse(argv)
    out = sys.stdout
    if args.command == "program":
        write_whole("pend.txt", text.history_text(m.program_run()[0]))
    elif args.command == "ideal":
        ideal = m.program_run("ideal")[0]
        write_whole("pend_ideal.txt", text.history_text(ideal))
        out.write(text.ideal_report_text(m.ideal_report(m.program_run(), ideal)))
    elif args.command == "trace":
        out.write(m.trace_text())
    elif args.command == "pins":
        return pins_command(args)
    elif args.command == "run" and args.design:
        return design_run(args, out)
    elif args.command == "run":
        s = scenario_of(args)
        summary = m.run_scenario(s)
        write_whole(args.output, text.history_text(summary.history))
        out.write(text.run_text(s, summary))
    elif args.command == "settle":
        s = scenario_of(args)
        rows = m.settle(s)
        if args.output:
            write_whole(args.output, text.settle_tails_text(s, rows))
        out.write(text.settle_text(s, rows))
    elif args.command == "margin":
        s = scenario_of(args)
        rows = m.margin(s)
        if args.output:
            write_whole(args.output, text.margin_sweep_text(m.margin_sweep(s)))
        out.write(text.margin_text(s, rows))
    else:
        s = scenario_of(args)
        kept = m.kept_map(s, args.grid)
        write_whole(args.output, text.map_file_text(args.grid, kept))
        out.write(text.map_text(s.reference, s.steps, args.grid, kept))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
