#!/usr/bin/env bash
# Renders pend.svg and pend.png from pend.txt and pend_ideal.txt with gnuplot.
# Usage: tools/plot.sh <folder with pend.txt and pend_ideal.txt> [output folder]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
data=${1:?usage: plot.sh <data folder> [output folder]}
out=${2:-$data}
if ! command -v gnuplot >/dev/null; then
    echo "plot: gnuplot not found; install it (Debian: apt-get install gnuplot-nox)" >&2
    exit 1
fi
for f in pend.txt pend_ideal.txt; do
    [ -f "$data/$f" ] || { echo "plot: $data/$f not found" >&2; exit 1; }
done
mkdir -p "$out"
# The data files end their lines with CR LF; gnuplot reads them as they are.
for terminal in "svg size 900,900 dynamic background rgb 'white' font 'sans,11'|pend.svg" \
                "pngcairo size 900,900 font 'sans,10'|pend.png"; do
    gnuplot -e "set terminal ${terminal%%|*}; set output '$out/${terminal#*|}';
                fixed = '$data/pend.txt'; ideal = '$data/pend_ideal.txt'" "$here/pend.gp"
done
