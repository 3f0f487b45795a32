#!/usr/bin/env python3
"""Runs tools/plot/study.sh on small inputs (pend_study behind a wrapper that shortens each
subcommand's work) and checks that it writes every table, JSON, data file and plot into the
folder it is given and nowhere else, and that each data file's columns, read by the names of its
first line, hold the figures of the JSON of the same run: wordlength's offsets, bands and margins,
scale's counts and headroom, the map's kept cells, settle's and margin's columns; then that a
word length table with no fewest bits still plots, that a data file whose lines do not match its
columns stops the script with the file named, and that a third argument runs every subcommand
on that design, of the program's shape or another. Exits 77 (skipped) without gnuplot, unless under CI.
Usage: study_plot_test.py <pend_study> <tools/plot/study.sh>"""
import json
import math
import os
import shutil
import stat
import subprocess
import sys
import tempfile

import gnuplot_needed

PLOTS = ("study_tail.png", "study_margin.png", "study_map.png", "study_scale.png",
         "study_wordlength.png")
SUBCOMMANDS = ("settle", "margin", "map", "scale", "wordlength")
DATA = ("settle_tail.dat", "margin_sweep.dat", "map.dat", "scale.dat", "wordlength.dat")
CONTROLLERS = ("wrap_floor", "wrap_nearest", "saturate_floor", "saturate_nearest", "ideal")

# Each subcommand's work cut down; WORDLENGTH_ARGS and BREAK (a data file whose last field the
# wrapper drops from every line but the first) come from the environment.
WRAPPER = """#!/bin/sh
sub=$1; shift
case $sub in
    settle) set -- "$@" --steps 400 ;;
    margin) set -- "$@" --steps 300 ;;
    map) set -- "$@" --grid 9 --steps 150 --threads 2 ;;
    scale) set -- "$@" --steps 300 --up-to 1.2 ;;
    wordlength) set -- "$@" --steps 1000 --bits 9..16 $WORDLENGTH_ARGS ;;
esac
"{study}" "$sub" "$@" || exit
for f in "$@"; do
    case $f in
        *"$BREAK") [ -n "$BREAK" ] && sed -i '1!{/^#/!s/ [^ ]*$//}' "$f" ;;
    esac
done
exit 0
"""


def run_study(work, name, study_sh, env, *design):
    out = os.path.join(work, name)
    done = subprocess.run([study_sh, os.path.join(work, "pend_study"), out, *design], cwd=work,
                          capture_output=True, text=True, env={**os.environ, **env})
    return out, done


def named_columns(path):
    """The columns of a data file by the names of its first line, as numbers (NaN for NaN)."""
    with open(path) as f:
        lines = [line.split() for line in f if line.strip()]
    names = lines[0]
    assert all(len(fields) == len(names) for fields in lines[1:]), path
    return {n: [fields[i] for fields in lines[1:]] for i, n in enumerate(names)}


def number(field):
    return float(field)


def same(field, value):
    """A data file's field is the JSON's value: NaN where the JSON holds null."""
    if value is None:
        assert field == "NaN", (field, value)
    else:
        assert float(field) == value, (field, value)


def results(out, name):
    with open(os.path.join(out, name + ".json")) as f:
        return json.load(f)


def check_wordlength(out):
    j = results(out, "wordlength")
    d = named_columns(os.path.join(out, "wordlength.dat"))
    assert len(j["rows"]) == len(d["bits"]) == 8
    for i, r in enumerate(j["rows"]):
        assert int(d["bits"][i]) == r["bits"]
        margin = r["reference_margin"]
        same(d["reference_margin"][i],
             margin["kept"] if margin is not None and margin["outcome"] == "edge" else None)
        for counts in ("q15", "q31"):
            run = r[counts]
            column = lambda f: d[f"{counts}_{f}"][i]
            assert column("kept") == ("1" if run is not None and run["kept"] else "0")
            band = run["position_band"] if run is not None else None
            same(column("offset"), run["offset"] if run is not None else None)
            same(column("band_low"), band["min"] if band is not None else None)
            same(column("band_high"), band["max"] if band is not None else None)
            same(column("band_width"), run["band_width"] if run is not None else None)


def check_scale(out):
    j = results(out, "scale")
    d = named_columns(os.path.join(out, "scale.dat"))
    assert len(j["counts"]) == len(d["channel"]) == 8
    for i, c in enumerate(j["counts"]):
        assert d["index"][i] == str(i)
        assert d["channel"][i] == c["channel"].replace(" ", "_")
        proposal = j["proposal"]["counts"][i]
        assert proposal["channel"] == c["channel"]
        for figures, shown in (("scenario", c["scenario"]), ("sweep", c["sweep"]),
                               ("bound", c["bound"]), ("proposal", proposal)):
            same(d[f"{figures}_count"][i], shown["count"])
            same(d[f"{figures}_headroom"][i], shown["headroom_bits"])


def check_settle_margin_map(out):
    settle = results(out, "settle")
    tail = named_columns(os.path.join(out, "settle_tail.dat"))
    assert list(tail) == ["time"] + [f"{c}_{o}" for c in CONTROLLERS
                                     for o in ("angle", "position", "drive")]
    assert len(tail["time"]) == settle["tail_steps"]
    # Each column's least and greatest are the JSON's band, to the file's nine digits.
    for row in settle["rows"]:
        for output, band in row["bands"].items():
            values = [number(v) for v in tail[row["controller"].replace("/", "_") + "_" + output]]
            assert math.isclose(min(values), band["min"], rel_tol=1e-8, abs_tol=1e-12)
            assert math.isclose(max(values), band["max"], rel_tol=1e-8, abs_tol=1e-12)
    sweep = named_columns(os.path.join(out, "margin_sweep.dat"))
    assert list(sweep) == ["reference"] + [c + "_peak_angle_count" for c in CONTROLLERS]
    assert sweep["reference"][0] == "0.500" and sweep["reference"][-1] == "2.000"
    # The map's columns: its axes, then the JSON's rows in order, each row's kept cells.
    grid = results(out, "map")
    cells = named_columns(os.path.join(out, "map.dat"))
    assert list(cells) == ["angle", "angle_rate"] + [r["controller"].replace("/", "_")
                                                     for r in grid["rows"]]
    assert len(cells["angle"]) == grid["cells"]
    for row in grid["rows"]:
        kept = cells[row["controller"].replace("/", "_")]
        assert sum(int(c) for c in kept) == row["kept_cells"], row


def main(study, study_sh):
    study, study_sh = os.path.abspath(study), os.path.abspath(study_sh)
    status = gnuplot_needed.missing_status()
    if status is not None:
        return status
    with tempfile.TemporaryDirectory() as work:
        wrapper = os.path.join(work, "pend_study")
        with open(wrapper, "w") as f:
            f.write(WRAPPER.replace("{study}", study))
        os.chmod(wrapper, os.stat(wrapper).st_mode | stat.S_IXUSR)

        out, done = run_study(work, "study", study_sh, {})
        assert done.returncode == 0, done.stderr
        for name in PLOTS:
            with open(os.path.join(out, name), "rb") as png:
                assert png.read(8) == b"\x89PNG\r\n\x1a\n", f"{name} is not a PNG"
        for name in SUBCOMMANDS:
            with open(os.path.join(out, name + ".txt")) as f:
                assert f.read() in done.stdout, f"{name}.txt is not the table printed"
            assert results(out, name)["command"] == name
            assert results(out, name)["design"] is None
        assert os.path.exists(os.path.join(out, "pend_scaled.toml"))
        check_wordlength(out)
        check_scale(out)
        check_settle_margin_map(out)
        # Nothing written beside the study folder (scale's design goes into it).
        assert sorted(os.listdir(work)) == ["pend_study", "study"], os.listdir(work)

        # With a design, every subcommand runs on it: the program's own changes no figure.
        design = os.path.join(os.path.dirname(study_sh), "..", "..", "designs", "program.toml")
        designed, done = run_study(work, "designed", study_sh, {}, design)
        assert done.returncode == 0, done.stderr
        for name in SUBCOMMANDS:
            assert results(designed, name)["design"]["file"] == design, name
        for name in DATA:
            with open(os.path.join(out, name)) as a, open(os.path.join(designed, name)) as b:
                assert a.read() == b.read(), name
        shutil.rmtree(designed)

        # A design of another shape plots its own outputs, counts and axes.
        for other in ("dc_motor.toml", "quad_tank.toml"):
            design = os.path.join(os.path.dirname(study_sh), "..", "..", "designs", other)
            designed, done = run_study(work, "other", study_sh, {}, design)
            assert done.returncode == 0, (other, done.stderr)
            assert "warning" not in done.stderr, (other, done.stderr)
            for name in PLOTS:
                with open(os.path.join(designed, name), "rb") as png:
                    assert png.read(8) == b"\x89PNG\r\n\x1a\n", f"{other}: {name}"
            shutil.rmtree(designed)

        # No word length keeps the rest point: the plot still comes, saying so.
        out, done = run_study(work, "none", study_sh, {"WORDLENGTH_ARGS": "--tolerance 1e-9"})
        assert done.returncode == 0, done.stderr
        assert "no word length from 16 down keeps" in done.stdout
        assert results(out, "wordlength")["fewest_bits"] is None
        assert os.path.getsize(os.path.join(out, "study_wordlength.png")) > 0

        # A data file whose lines lost a field: the script stops, naming it.
        for broken in DATA:
            out, done = run_study(work, "broken", study_sh, {"BREAK": broken})
            assert done.returncode != 0, broken
            assert f"{broken}: " in done.stderr and "columns do not match the header" in \
                done.stderr, done.stderr
            assert not os.path.exists(os.path.join(out, "study_tail.png")), broken
            shutil.rmtree(out)
    print("study.sh writes every table, JSON, data file and plot where it is told; the data "
          "files' named columns hold the JSON's figures; a design reaches every subcommand")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
