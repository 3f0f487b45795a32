#!/usr/bin/env python3
"""Runs tools/plot/study.sh on small inputs (pend_study behind a wrapper that shortens each
subcommand's work) and checks that it writes every table, data file and plot, and that the
columns it names in columns.gp (the names its gnuplot script plots by) hold the figures the
tables print: wordlength's reference margin, offsets and band widths, scale's counts and
headroom; then that a word length table with no fewest bits still plots, and that a data file
whose lines do not match its header stops the script with the file named. Exits 77 (skipped)
without gnuplot, unless under CI.
Usage: study_plot_test.py <pend_study> <tools/plot/study.sh>"""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

import gnuplot_needed

PLOTS = ("study_tail.png", "study_margin.png", "study_map.png", "study_scale.png",
         "study_wordlength.png")
TABLES = ("settle.txt", "margin.txt", "map.txt", "scale.txt", "wordlength.txt")
CHANNELS = ("sensor angle", "sensor position", "sensor drive", "state 0", "state 1", "state 2",
            "state 3", "command")

# Each subcommand's work cut down; WORDLENGTH_ARGS and BREAK (a data file whose last field the
# wrapper drops from every line) come from the environment.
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
        *"$BREAK") [ -n "$BREAK" ] && sed -i '/^#/!s/ [^ ]*$//' "$f" ;;
    esac
done
exit 0
"""


def run_study(work, name, study_sh, env):
    out = os.path.join(work, name)
    done = subprocess.run([study_sh, os.path.join(work, "pend_study"), out], cwd=work,
                          capture_output=True, text=True, env={**os.environ, **env})
    return out, done


def columns(out):
    """The names of columns.gp, each with its column number."""
    names = {}
    with open(os.path.join(out, "columns.gp")) as f:
        for line in f:
            name, _, number = line.strip().partition(" = ")
            names[name] = int(number)
    return names


def data(path):
    with open(path) as f:
        return [line.split() for line in f if line.strip() and not line.startswith("#")]


def near(shown, value):
    """A table's figure `shown` is the data's `value` to its last digit; "-" and "lost" are NaN."""
    if shown in ("-", "lost"):
        assert value == "NaN", (shown, value)
        return
    mantissa, _, exponent = shown.partition("e")
    decimals = len(mantissa.partition(".")[2])
    unit = 10.0 ** (int(exponent or 0) - decimals)
    assert abs(float(shown) - float(value)) <= 0.5 * unit * (1 + 1e-9), (shown, value)


def table(text, heading):
    """The rows under the first line that starts with `heading`, to the first empty line."""
    lines = text[text.index(heading):].splitlines()[1:]
    return lines[:lines.index("")] if "" in lines else lines


def check_wordlength(out, names):
    text = open(os.path.join(out, "wordlength.txt")).read()
    rows = data(os.path.join(out, "wordlength.dat"))
    q15 = [r.split() for r in table(text, "bits settle") if re.match(r" *\d+ ", r)]
    q31 = [r.split() for r in table(text[text.index("the same coefficients"):], "bits settle")]
    assert len(rows) == len(q15) == len(q31) == 8, (rows, q15, q31)
    for d, a, b in zip(rows, q15, q31):
        assert d[names["wordlength_bits"] - 1] == a[0] == b[0], (d, a, b)
        near(a[5], d[names["wordlength_reference_margin"] - 1])
        for counts, shown in (("q15", a), ("q31", b)):
            field = lambda f: d[names[f"wordlength_{counts}_{f}"] - 1]
            assert field("kept") == ("1" if shown[1] == "kept" else "0"), (d, shown)
            near(shown[2], field("offset"))
            near(shown[4], field("band_width"))
            low, _, high = shown[3].partition("..")
            near(low, field("band_low"))
            near(high or "-", field("band_high"))


def check_scale(out, names):
    text = open(os.path.join(out, "scale.txt")).read()
    rows = data(os.path.join(out, "scale.dat"))
    before = table(text, "count  ")
    after = table(text[text.index("proposal"):], "count  ")
    assert len(rows) == len(before) == len(after) == len(CHANNELS)
    for d, name, b, a in zip(rows, CHANNELS, before, after):
        assert d[names["scale_channel"] - 1] == name.replace(" ", "_"), (d, name)
        shown = b[len(name):].split() + a[len(name):].split()
        for k, variant in enumerate(("scenario", "sweep", "bound", "proposal")):
            near(shown[3 * k], d[names[f"scale_{variant}_count"] - 1])
            near(shown[3 * k + 1], d[names[f"scale_{variant}_headroom"] - 1])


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
        for name in TABLES:
            with open(os.path.join(out, name)) as f:
                assert f.read() in done.stdout, f"{name} is not the table printed"
        assert os.path.exists(os.path.join(out, "pend_scaled.toml"))
        names = columns(out)
        check_wordlength(out, names)
        check_scale(out, names)
        # Nothing written beside the study folder (scale's design goes into it).
        assert sorted(os.listdir(work)) == ["pend_study", "study"], os.listdir(work)

        # No word length keeps the rest point: the plot still comes, saying so.
        out, done = run_study(work, "none", study_sh, {"WORDLENGTH_ARGS": "--tolerance 1e-9"})
        assert done.returncode == 0, done.stderr
        assert "no word length from 16 down keeps" in done.stdout
        assert os.path.getsize(os.path.join(out, "study_wordlength.png")) > 0

        # A data file whose lines lost a field: the script stops, naming it.
        for broken in ("scale.dat", "wordlength.dat"):
            out, done = run_study(work, "broken", study_sh, {"BREAK": broken})
            assert done.returncode != 0, broken
            assert f"{broken}: " in done.stderr and "columns do not match the header" in \
                done.stderr, done.stderr
            assert not os.path.exists(os.path.join(out, "study_scale.png")), broken
            shutil.rmtree(out)
    print("study.sh writes every table, data file and plot; columns.gp names the columns the "
          "tables print")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
