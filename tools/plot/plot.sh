#!/usr/bin/env bash
# Renders pend.svg and pend.png from a fixed-point run and an ideal run with gnuplot.
# Usage: tools/plot/plot.sh <folder with pend.txt and pend_ideal.txt> [output folder]
#        tools/plot/plot.sh <fixed-point run> <ideal run> <output folder>   (files in the form of pend.txt)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
usage="usage: plot.sh <data folder> [output folder] | plot.sh <fixed file> <ideal file> <output folder>"
if [ $# -eq 3 ]; then
    fixed=$1 ideal=$2 out=$3
elif [ $# -ge 1 ] && [ $# -le 2 ]; then
    fixed=$1/pend.txt ideal=$1/pend_ideal.txt out=${2:-$1}
else
    echo "$usage" >&2
    exit 2
fi
if ! command -v gnuplot >/dev/null; then
    echo "plot: gnuplot not found; install it (Debian: apt-get install gnuplot-nox)" >&2
    exit 1
fi
for f in "$fixed" "$ideal"; do
    [ -f "$f" ] || { echo "plot: $f not found" >&2; exit 1; }
done
mkdir -p "$out"
# The data files end their lines with CR LF; gnuplot reads them as they are.
for terminal in "svg size 900,1100 dynamic background rgb 'white' font 'sans,11'|pend.svg" \
                "pngcairo size 900,1100 font 'sans,10'|pend.png"; do
    gnuplot -e "set terminal ${terminal%%|*}; set output '$out/${terminal#*|}';
                fixed = '$fixed'; ideal = '$ideal'" "$here/pend.gp"
done
