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


# What the plots draw, by the names the files use: the program's loop, or a design's outputs
# (the first judged one, against its target, and the last one), the first sensor's peak count and
# the map's axes, each label naming the output where its units are not known.
program = "judged" not in wordlength
outputs = settle["design"]["names"]["outputs"] if settle.get("design") else []
if program:
    judged = "position"
    tolerance = wordlength["tolerance"]
    offset_columns = ("q15_offset", "q31_offset")
    target = settle["scenario"]["reference"]
else:
    judged = next(iter(wordlength["judged"]))
    tolerance = wordlength["judged"][judged]["tolerance"]
    offset_columns = (f"q15_{judged}_offset", f"q31_{judged}_offset")
    target = settle["rows"][0]["judged"][judged]["target"]
other = "drive" if program else next(o for o in reversed(outputs + [judged]) if o != judged
                                      or len(outputs) == 1)
sweep_names = list(columns("margin_sweep.dat"))
peak = next(c for c in sweep_names if c.startswith("wrap_floor_peak_"))[len("wrap_floor_"):]
initial = grid["scenario"]["initial"]
axes = [grid[a]["axis"] for a in ("x", "y")]
program_axes = {"angle": "angle", "rate": "angle_rate", "position": "position",
                "velocity": "velocity"}
start = [initial[program_axes[a]] if program else initial[a] for a in axes]
if program:
    labels = {"tail_label": "cart position (m, assumed)", "drive_label": "drive (model units)",
              "count_label": "angle count", "x_label": "reference (m, assumed)",
              "map_x_label": "initial angle (rad, assumed)",
              "map_y_label": "initial angle rate (rad/s, assumed)",
              "offset_label": "rest-point offset from the ideal loop (m, assumed)",
              "margin_label": "reference margin (m, assumed)", "start_label": "the program's start",
              "target_label": "reference",
              "unit": " m"}
else:
    labels = {"tail_label": judged, "drive_label": other,
              "count_label": peak[len("peak_"):-len("_count")] + " count",
              "x_label": "reference", "map_x_label": "initial " + axes[0],
              "map_y_label": "initial " + axes[1],
              "offset_label": f"rest-point offset of {judged} from its target",
              "margin_label": "reference margin", "start_label": "the start", "unit": "",
              "target_label": "target"}


def same(a, b):
    """1 when a saturating controller's tail is its wrapping one's, value for value."""
    return int(all(tail[f"{a}_{o}"] == tail[f"{b}_{o}"] for o in (judged, other)))


fewest = wordlength["fewest_bits"]
settings = {
    "tail_reference": settle["scenario"]["reference"],
    "map_reference": grid["scenario"]["reference"],
    "scale_reference": scale["scenario"]["reference"],
    "wordlength_reference": wordlength["scenario"]["reference"],
    "same_floor": same("wrap_floor", "saturate_floor"),
    "same_nearest": same("wrap_nearest", "saturate_nearest"),
    "fewest": "'%s'" % ("none" if fewest is None else fewest),
    "tolerance": tolerance,
    "program": int(program),
    "tail_y": "'%s'" % judged,
    "tail_u": "'%s'" % other,
    "tail_target": float(target),
    "peak_column": "'%s'" % peak,
    "q15_offset_column": "'%s'" % offset_columns[0],
    "q31_offset_column": "'%s'" % offset_columns[1],
    "start_x": float(start[0]),
    "start_y": float(start[1]),
    "up_to": scale["up_to"],
    "headroom": scale["headroom"],
}
for row in grid["rows"]:
    # The share as the map's table shows it.
    settings["share_" + name(row["controller"])] = "'%.2f'" % row["kept_percent"]
settings.update(map_columns)
settings.update({k: '"%s"' % v for k, v in labels.items()})
print("; ".join(f"{k} = {v!r}" if isinstance(v, float) else f"{k} = {v}"
                for k, v in settings.items()))
EOF
)
gnuplot -e "tail = '$out/settle_tail.dat'; sweep = '$out/margin_sweep.dat'; map = '$out/map.dat';
            scale = '$out/scale.dat'; wordlength = '$out/wordlength.dat'; outdir = '$out';
            $settings" "$here/study.gp"
