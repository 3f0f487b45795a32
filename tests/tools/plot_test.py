#!/usr/bin/env python3
"""Runs both programs and the plot script in a temporary folder, then checks that pend.svg parses
as XML and holds the six series (fixed-point and ideal in each of three panels) and the three
differences with all their points, and that pend.png is a PNG; then plots the same runs given as
two files of any name into another folder. Exits 77 (skipped) without gnuplot, unless under
CI."""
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


def main(program, ideal_program, plot_script):
    status = gnuplot_needed.missing_status()
    if status is not None:
        return status
    with tempfile.TemporaryDirectory() as work:
        for exe in (program, ideal_program):
            subprocess.run([exe], cwd=work, check=True, stdout=subprocess.DEVNULL)
        subprocess.run([plot_script, work], check=True)
        root = ET.parse(os.path.join(work, "pend.svg")).getroot()
        with open(os.path.join(work, "pend.png"), "rb") as png:
            assert png.read(8) == b"\x89PNG\r\n\x1a\n", "pend.png is not a PNG"
        # One's own files, named as one likes, into a folder of one's choice.
        mine = os.path.join(work, "mine")
        os.mkdir(mine)
        os.rename(os.path.join(work, "pend.txt"), os.path.join(mine, "a.txt"))
        os.rename(os.path.join(work, "pend_ideal.txt"), os.path.join(mine, "b.txt"))
        out = os.path.join(work, "out")
        subprocess.run([plot_script, os.path.join(mine, "a.txt"), os.path.join(mine, "b.txt"), out],
                       check=True)
        own = ET.parse(os.path.join(out, "pend.svg")).getroot()
        assert ET.tostring(own) == ET.tostring(root), "own files plot differently"

    # gnuplot draws each series in a group titled with its key entry, once for the data and
    # once for the sample in the key; the data path holds one point per sample.
    points = {}
    for group in root.iter(SVG + "g"):
        title = group.find(SVG + "title")
        if not re.fullmatch(r"gnuplot_plot_\d+[a-z]", group.get("id") or "") or title is None:
            continue
        count = sum(len(re.findall(r"[ML]", p.get("d", ""))) for p in group.iter(SVG + "path"))
        points.setdefault(title.text, []).append(count)
    for name in SERIES:
        drawn = [n for n in points.get(name, []) if n >= SAMPLES]
        assert len(drawn) == PANELS, f"{name}: {points.get(name)}"
    for name in DIFFERENCES:
        assert any(n >= SAMPLES for n in points.get(name, [])), f"difference {name}: {points.get(name)}"
    assert any(n >= 2 for n in points.get("reference 0.9", [])), "no reference line"
    print("pend.svg parses and holds the six series and the differences; pend.png is a PNG")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
