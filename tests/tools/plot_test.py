#!/usr/bin/env python3
"""Runs both programs and the plot script in a temporary folder, then checks that pend.svg parses
as XML and holds the six series (fixed-point and ideal in each of three panels) and the three
differences with all their points, the reference line given, and that pend.png is a PNG; then
plots the same runs given as two files of any name into another folder. Then runs of another
length and reference, with a header line: every row is drawn (the time axis is the runs'), the
line is the given reference and no other, none without --reference; and runs whose times differ,
or a reference that is not a number, are refused with status 2 and nothing written. Exits 77
(skipped) without gnuplot, unless under CI."""
import math
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

import gnuplot_needed

SVG = "{http://www.w3.org/2000/svg}"
SERIES = ("fixed-point (Q15)", "ideal (binary64)")
DIFFERENCES = ("angle", "position", "drive (right axis)")
PANELS = 3
SAMPLES = 71
LONG = 300  # rows of the longer runs, to 2.99 s


def series_points(svg):
    """Each key entry's point counts: gnuplot draws each series in a group titled with its key
    entry, once for the data and once for the sample in the key; the data path holds one point
    per row drawn."""
    points = {}
    for group in ET.parse(svg).getroot().iter(SVG + "g"):
        title = group.find(SVG + "title")
        if not re.fullmatch(r"gnuplot_plot_\d+[a-z]", group.get("id") or "") or title is None:
            continue
        count = sum(len(re.findall(r"[ML]", p.get("d", ""))) for p in group.iter(SVG + "path"))
        points.setdefault(title.text, []).append(count)
    return points


def write_run(path, rows, scale):
    """A run in the form of pend.txt (time, angle, position, drive; CR LF), under a header line,
    its values made up: the plot draws what it is given."""
    with open(path, "w", newline="") as f:
        f.write("# time angle position drive\r\n")
        for k in range(rows):
            f.write(f"{k / 100:.6f} {scale * 0.1 * math.sin(k / 20):.6f} "
                    f"{1.2 * (1 - math.exp(-k / (50 * scale))):.6f} {100 * scale * math.cos(k / 10):.6f}\r\n")


def check_long_runs(plot_script, work):
    """Runs of LONG rows to a reference of 1.2: every row of every series drawn, the given
    reference line alone; no line without --reference; refusals."""
    fixed, ideal = os.path.join(work, "long.txt"), os.path.join(work, "long_ideal.txt")
    write_run(fixed, LONG, 1.0)
    write_run(ideal, LONG, 1.1)
    out = os.path.join(work, "long")
    subprocess.run([plot_script, "--reference", "1.2", fixed, ideal, out], check=True)
    points = series_points(os.path.join(out, "pend.svg"))
    for name in SERIES:
        drawn = [n for n in points.get(name, []) if n >= LONG]
        assert len(drawn) == PANELS, f"{name}, {LONG} rows: {points.get(name)}"
    for name in DIFFERENCES:
        assert any(n >= LONG for n in points.get(name, [])), f"difference {name}: {points.get(name)}"
    references = [t for t in points if t.startswith("reference")]
    assert references == ["reference 1.2"], references

    subprocess.run([plot_script, fixed, ideal, out], check=True)
    references = [t for t in series_points(os.path.join(out, "pend.svg")) if t.startswith("reference")]
    assert references == [], f"a reference line without --reference: {references}"

    # Refused, one line on standard error, nothing written: times that differ (a longer run
    # against the program's ideal one, or the same rows at other times), a reference that is no
    # number.
    shifted = os.path.join(work, "shifted.txt")
    with open(fixed, newline="") as f, open(shifted, "w", newline="") as g:
        g.write(f.read().replace("\r\n0.010000 ", "\r\n0.011000 "))
    program_ideal = os.path.join(work, "pend_ideal.txt")
    for args in ([fixed, program_ideal], [fixed, shifted], ["--reference", "x", fixed, ideal]):
        refused = os.path.join(work, "refused")
        done = subprocess.run([plot_script, *args, refused], capture_output=True, text=True)
        assert done.returncode == 2, f"{args}: status {done.returncode}"
        assert done.stderr.count("\n") == 1 and done.stderr.startswith("plot: "), done.stderr
        assert not os.path.exists(refused), f"{args}: {refused} written"


def main(program, ideal_program, plot_script):
    status = gnuplot_needed.missing_status()
    if status is not None:
        return status
    with tempfile.TemporaryDirectory() as work:
        for exe in (program, ideal_program):
            subprocess.run([exe], cwd=work, check=True, stdout=subprocess.DEVNULL)
        subprocess.run([plot_script, "--reference", "0.9", work], check=True)
        root = ET.parse(os.path.join(work, "pend.svg")).getroot()
        with open(os.path.join(work, "pend.png"), "rb") as png:
            assert png.read(8) == b"\x89PNG\r\n\x1a\n", "pend.png is not a PNG"
        # One's own files, named as one likes, into a folder of one's choice.
        mine = os.path.join(work, "mine")
        os.mkdir(mine)
        os.rename(os.path.join(work, "pend.txt"), os.path.join(mine, "a.txt"))
        os.rename(os.path.join(work, "pend_ideal.txt"), os.path.join(mine, "b.txt"))
        out = os.path.join(work, "out")
        subprocess.run([plot_script, "--reference", "0.9", os.path.join(mine, "a.txt"),
                        os.path.join(mine, "b.txt"), out], check=True)
        own = ET.parse(os.path.join(out, "pend.svg")).getroot()
        assert ET.tostring(own) == ET.tostring(root), "own files plot differently"
        points = series_points(os.path.join(work, "pend.svg"))
        os.rename(os.path.join(mine, "b.txt"), os.path.join(work, "pend_ideal.txt"))
        check_long_runs(plot_script, work)

    for name in SERIES:
        drawn = [n for n in points.get(name, []) if n >= SAMPLES]
        assert len(drawn) == PANELS, f"{name}: {points.get(name)}"
    for name in DIFFERENCES:
        assert any(n >= SAMPLES for n in points.get(name, [])), f"difference {name}: {points.get(name)}"
    assert any(n >= 2 for n in points.get("reference 0.9", [])), "no reference line"
    print("pend.svg parses and holds the six series and the differences; pend.png is a PNG; "
          f"runs of {LONG} rows drawn whole with their reference; mismatched runs refused")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
