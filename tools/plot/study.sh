#!/usr/bin/env bash
# The study with its defaults: settle, margin, map, scale and wordlength, each one's table
# (NAME.txt), JSON (NAME.json), data file and plot, all in OUTDIR; with DESIGN, every subcommand
# runs on that design file (--design DESIGN).
# Usage: tools/plot/study.sh PEND_STUDY OUTDIR [DESIGN]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
usage="usage: study.sh PEND_STUDY OUTDIR [DESIGN]"
study=${1:?$usage}
out=${2:?$usage}
design=()
if [ -n "${3:-}" ]; then
    design=(--design "$3")
fi
[ $# -le 3 ] || { echo "$usage" >&2; exit 2; }
if ! command -v gnuplot >/dev/null; then
    echo "study: gnuplot not found; install it (Debian: apt-get install gnuplot-nox)" >&2
    exit 1
fi

mkdir -p "$out"
# Each subcommand's table on the terminal and in NAME.txt, its figures in NAME.json.
run() {
    local name=$1
    shift
    "$study" "$name" ${design[@]+"${design[@]}"} --json "$out/$name.json" "$@" |
        tee "$out/$name.txt"
}
run settle --output "$out/settle_tail.dat"
echo
run margin --output "$out/margin_sweep.dat"
echo
run map --output "$out/map.dat"
echo
run scale --output "$out/pend_scaled.toml" --data "$out/scale.dat"
echo
run wordlength --data "$out/wordlength.dat"

# What the plots take from the JSON and the data files, as gnuplot assignments; a data file
# whose lines do not match its columns stops the script, naming the file.
settings=$(python3 - "$out" <<'EOF'
import json
import os
import sys

out = sys.argv[1]


def results(name):
    with open(os.path.join(out, name + ".json")) as f:
        return json.load(f)


def columns(name, names=None):
    """The data file's columns by name (from its first line, or `names`), each a list of its
    fields; every line must have one field per column."""
    path = os.path.join(out, name)
    with open(path) as f:
        lines = [line.split() for line in f if line.strip() and not line.startswith("#")]
    if names is None:
        names, lines = lines[0], lines[1:]
    for fields in lines:
        if len(fields) != len(names):
            sys.exit(f"study: {path}: {len(fields)} columns do not match the header "
                     f"({len(names)} names)")
    return {n: [fields[i] for fields in lines] for i, n in enumerate(names)}


def name(controller):
    return controller.replace("/", "_")


settle, margin, grid = results("settle"), results("margin"), results("map")
scale, wordlength = results("scale"), results("wordlength")
tail = columns("settle_tail.dat")
columns("margin_sweep.dat")
columns("scale.dat")
columns("wordlength.dat")
# The map's columns by the names of its header: x, y, then each controller's kept (1) or lost
# (0), in the order of the JSON's rows.
map_names = list(columns("map.dat"))
if map_names[2:] != [name(row["controller"]) for row in grid["rows"]]:
    sys.exit(f"study: {out}/map.dat: its columns are not the controllers of map.json")
map_columns = {"map_x": 1, "map_y": 2}
for i, controller in enumerate(map_names[2:]):
    map_columns["map_" + controller] = 3 + i


def same(a, b):
    """1 when a saturating controller's tail is its wrapping one's, value for value."""
    return int(all(tail[f"{a}_{o}"] == tail[f"{b}_{o}"] for o in ("position", "drive")))


fewest = wordlength["fewest_bits"]
settings = {
    "tail_reference": settle["scenario"]["reference"],
    "map_reference": grid["scenario"]["reference"],
    "scale_reference": scale["scenario"]["reference"],
    "wordlength_reference": wordlength["scenario"]["reference"],
    "same_floor": same("wrap_floor", "saturate_floor"),
    "same_nearest": same("wrap_nearest", "saturate_nearest"),
    "fewest": "'%s'" % ("none" if fewest is None else fewest),
    "tolerance": wordlength["tolerance"],
    "up_to": scale["up_to"],
    "headroom": scale["headroom"],
}
for row in grid["rows"]:
    # The share as the map's table shows it.
    settings["share_" + name(row["controller"])] = "'%.2f'" % row["kept_percent"]
settings.update(map_columns)
print("; ".join(f"{k} = {v!r}" if isinstance(v, float) else f"{k} = {v}"
                for k, v in settings.items()))
EOF
)
gnuplot -e "tail = '$out/settle_tail.dat'; sweep = '$out/margin_sweep.dat'; map = '$out/map.dat';
            scale = '$out/scale.dat'; wordlength = '$out/wordlength.dat'; outdir = '$out';
            $settings" "$here/study.gp"
